# vantor_np: the online-services common and manager libraries (ids, the kernel wrappers and
# callout contexts; sign-in state, callbacks, the queue of sign-in changes and requests) and the
# trophy library's contexts and handles.
add_library(vantor_np STATIC
    ${CMAKE_CURRENT_LIST_DIR}/np/np_common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy_queries.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy_xml.cpp
)
target_link_libraries(vantor_np PUBLIC vantor_kernel vantor_loader vantor_memory vantor_settings
                      pugixml::pugixml
                      vantor_common)

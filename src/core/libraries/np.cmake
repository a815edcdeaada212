# vantor_np: the online-services common and manager libraries (ids, the kernel wrappers and
# callout contexts; sign-in state, callbacks, the queue of sign-in changes and requests) and the
# trophy library (contexts and handles, queries, unlocks, the notice with its sound).
add_library(vantor_np STATIC
    ${CMAKE_CURRENT_LIST_DIR}/np/np_common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy_queries.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy_unlock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy_xml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/trophy_sound.cpp
    ${CMAKE_CURRENT_LIST_DIR}/np/trophy_ui.cpp
)
target_link_libraries(vantor_np PUBLIC vantor_kernel vantor_loader vantor_memory vantor_settings
                      vantor_imgui_layer pugixml::pugixml SDL2::SDL2 PkgConfig::LIBAV
                      vantor_common)

# vantor_systemservice: the system-service and user-service families (their working functions
# and placeholders); the user service feeds the online manager's queue of sign-in changes.
add_library(vantor_systemservice STATIC
    ${CMAKE_CURRENT_LIST_DIR}/system/systemservice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system/userservice_lib.cpp
)
target_link_libraries(vantor_systemservice PUBLIC vantor_np vantor_kernel vantor_loader vantor_file_sys
                      vantor_memory vantor_settings vantor_common)

# vantor_systemservice: the system-service library's request to run another executable.
add_library(vantor_systemservice STATIC ${CMAKE_CURRENT_LIST_DIR}/system/systemservice.cpp)
target_link_libraries(vantor_systemservice PUBLIC vantor_kernel vantor_loader vantor_file_sys
                      vantor_memory vantor_common)

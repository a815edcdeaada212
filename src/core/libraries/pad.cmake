# vantor_pad: the pad library over the emulated controllers.
add_library(vantor_pad STATIC ${CMAKE_CURRENT_LIST_DIR}/pad/pad.cpp)
target_link_libraries(vantor_pad PUBLIC vantor_input vantor_loader vantor_memory vantor_kernel
                      vantor_settings vantor_common)

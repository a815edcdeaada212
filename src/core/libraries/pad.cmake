# vantor_pad: the pad library over the emulated controllers.
add_library(vantor_pad STATIC ${CMAKE_CURRENT_LIST_DIR}/pad/pad.cpp)
target_link_libraries(vantor_pad PUBLIC vantor_input vantor_loader vantor_memory vantor_kernel
                      vantor_settings vantor_common)

# vantor_mouse: the mouse library, fed by the host's mouse events.
add_library(vantor_mouse STATIC ${CMAKE_CURRENT_LIST_DIR}/mouse/mouse.cpp)
target_link_libraries(vantor_mouse PUBLIC vantor_input vantor_loader vantor_memory vantor_settings
                      vantor_common SDL2::SDL2)

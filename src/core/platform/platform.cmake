# The GPU interrupt controller shared by the graphics and video-output libraries.
add_library(vantor_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/irq_controller.cpp)
target_link_libraries(vantor_platform PUBLIC vantor_common)

# vantor_gnmdriver: the graphics-driver library (command-buffer submission, flips, frame
# pacing, the command-buffer builders and the default state).
add_library(vantor_gnmdriver STATIC
    ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/default_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/draw_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/driver_events.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/gnmdriver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/gnmdriver_register.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/shader_commands.cpp
)
target_link_libraries(vantor_gnmdriver PUBLIC vantor_videoout vantor_amdgpu vantor_memory_gpu
                      vantor_loader vantor_game_hooks vantor_submit_spin)

# The A/B spin before a hand-over of GPU work, which the rasterizer uses as well.
add_library(vantor_submit_spin STATIC ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/submit_spin.cpp)
target_link_libraries(vantor_submit_spin PUBLIC vantor_common)

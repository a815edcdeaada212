# vantor_videoout: the video-out library (the display port, its buffers, flips and the
# vertical-blank thread) over the presenter interface.
add_library(vantor_videoout STATIC
    ${CMAKE_CURRENT_LIST_DIR}/videoout/driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videoout/video_out.cpp
)
target_link_libraries(vantor_videoout PUBLIC vantor_kernel vantor_platform vantor_amdgpu
                      vantor_frame_trace vantor_imgui_layer)

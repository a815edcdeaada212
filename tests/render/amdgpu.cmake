# The GPU command processor, its formats and the frame trace.
vantor_add_test(NAME gpu_cp_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/amdgpu/liverpool_graphics_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/amdgpu/liverpool_pipe_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/amdgpu/liverpool_compute_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/amdgpu/gpu_formats_test.cpp
    LIBS vantor_test_gpu
    LABELS unit)
target_include_directories(gpu_cp_test PRIVATE ${PROJECT_SOURCE_DIR})

vantor_add_test(NAME irq_controller_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../core/platform/irq_controller_test.cpp
    LIBS vantor_platform
    LABELS unit)

vantor_add_test(NAME frame_trace_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_trace/frame_trace_test.cpp
    LIBS vantor_frame_trace
    LABELS unit)

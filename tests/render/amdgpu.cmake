# The GPU command processor, its formats and the frame trace.
# The command processor's suites, built here with the recording renderer and again in
# render/vulkan.cmake (included after this file) with the Vulkan rasterizer bound.
set(VANTOR_LIVERPOOL_SUITES
    ${CMAKE_CURRENT_LIST_DIR}/amdgpu/liverpool_graphics_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/amdgpu/liverpool_pipe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/amdgpu/liverpool_compute_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/amdgpu/liverpool_regs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/amdgpu/liverpool_thread_test.cpp)
vantor_add_test(NAME gpu_cp_test
    SOURCES
        ${VANTOR_LIVERPOOL_SUITES}
        ${CMAKE_CURRENT_LIST_DIR}/amdgpu/gpu_formats_test.cpp
    LIBS vantor_test_gpu
    LABELS unit tsan)
target_include_directories(gpu_cp_test PRIVATE ${PROJECT_SOURCE_DIR})

vantor_add_test(NAME irq_controller_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../core/platform/irq_controller_test.cpp
    LIBS vantor_platform
    LABELS unit)

vantor_add_test(NAME frame_trace_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_trace/frame_trace_test.cpp
    LIBS vantor_frame_trace
    LABELS unit)

# The command processor's tables against the published GPU headers of the kernel source,
# extracted once into the build folder. Without the archive the test skips.
set(VANTOR_LINUX_SOURCE "/usr/src/linux-source-6.1.tar.xz" CACHE FILEPATH
    "Kernel source archive with the published GPU headers")
set(gpu_reference_dir ${CMAKE_BINARY_DIR}/gpu_reference_headers)
set(gpu_reference_headers ${gpu_reference_dir}/cikd.h ${gpu_reference_dir}/gfx_7_2_d.h
    ${gpu_reference_dir}/gfx_7_2_sh_mask.h ${gpu_reference_dir}/gfx_7_2_enum.h
    ${gpu_reference_dir}/gfx_v7_0.c)
if(EXISTS ${VANTOR_LINUX_SOURCE})
    add_custom_command(OUTPUT ${gpu_reference_headers}
        COMMAND sh ${PROJECT_SOURCE_DIR}/tools/extract_gpu_headers.sh ${VANTOR_LINUX_SOURCE}
                ${gpu_reference_dir}
        DEPENDS ${PROJECT_SOURCE_DIR}/tools/extract_gpu_headers.sh
        COMMENT "Extracting the published GPU headers")
    add_custom_target(gpu_reference_headers_extracted DEPENDS ${gpu_reference_headers})
endif()
vantor_add_test(NAME gpu_constants_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/amdgpu/gpu_constants_test.cpp
    LIBS vantor_amdgpu
    LABELS unit)
target_include_directories(gpu_constants_test PRIVATE ${gpu_reference_dir})
target_compile_definitions(gpu_constants_test PRIVATE
    VANTOR_GPU_REFERENCE_DIR="${gpu_reference_dir}")
if(TARGET gpu_reference_headers_extracted)
    add_dependencies(gpu_constants_test gpu_reference_headers_extracted)
endif()

# Mutated command streams for a bounded number of rounds (meant for the sanitizer build too).
vantor_add_test(NAME gpu_cp_fuzz_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/amdgpu/gpu_cp_fuzz_test.cpp
    LIBS vantor_test_gpu
    LABELS unit)
target_include_directories(gpu_cp_fuzz_test PRIVATE ${PROJECT_SOURCE_DIR})

# Switches read once per process: the program runs once per value.
vantor_add_test(NAME gpu_cp_switch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/amdgpu/gpu_cp_switch_test.cpp
    LIBS vantor_test_gpu
    LABELS unit)
target_include_directories(gpu_cp_switch_test PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME gpu_cp_switch_test_switches_off COMMAND gpu_cp_switch_test)
set_tests_properties(gpu_cp_switch_test_switches_off PROPERTIES
    LABELS unit
    ENVIRONMENT "VANTOR_COMMANDS_IN_ORDER=0;VANTOR_OCCLUSION=0")

# The checked guest-memory helper over the memory manager (fake host layer).
vantor_add_test(NAME gpu_guest_memory_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/amdgpu/guest_memory_test.cpp
    LIBS vantor_memory_gpu vantor_memory_test_support
    LABELS unit tsan)

# The Vulkan device: choices made without a GPU, then the CPU device with the validation layer.
vantor_add_test(NAME vk_device_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_device_choice_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_memory_allocator_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_format_table_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_device_lost_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_command_recorder_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_range_tracker_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_dynamic_state_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_staging_sizes_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_scheduler_report_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_image_copy_regions_test.cpp
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_render_runtime
    LABELS unit)

# Console GPU encodings to Vulkan values.
vantor_add_test(NAME liverpool_to_vk_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/liverpool_to_vk_test.cpp
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_render_vulkan
    LABELS unit)

# The deferred free's worker with a clock and ticks of the test's own.
vantor_add_test(NAME deferred_free_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/deferred_free_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit tsan)

# The buffer memory tally and the ring of freed buffers, without a device.
vantor_add_test(NAME buffer_tally_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_cache/buffer_tally_test.cpp
    LIBS vantor_render_buffer
    LABELS unit)

# Page watches and the protection runs they turn into, with the host calls recorded, and the
# shutdown with faults passed on as the signal handler does (also run under ThreadSanitizer).
vantor_add_test(NAME page_manager_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/page_manager_test.cpp
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_page_tracking
    LABELS unit tsan)

# The memory tracker against a per-page model, over a page manager of its own.
vantor_add_test(NAME memory_tracker_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_cache/memory_tracker_test.cpp
    LIBS vantor_page_tracking
    LABELS unit)

# Chunked guest-memory copies with readers of the test's own.
vantor_add_test(NAME copy_pool_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_cache/copy_pool_test.cpp
    LIBS vantor_page_tracking
    LABELS unit)

# Real access faults on watched pages of a window below 1 TiB (sanitizer shadow memory lies
# there, so the sanitizer build skips it).
vantor_add_test(NAME page_fault_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_fault_test.cpp
    LIBS vantor_page_tracking
    LABELS integration guestwindow)

# The buffer cache's lookup, uploads, stream copies and arena windows on the CPU device.
vantor_add_test(NAME vk_buffer_cache_test WHOLE_COST 210
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_buffer_cache_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_buffer_cache vantor_dispatch_report vantor_test_gpu
    LABELS integration tsan)
include(EmbedShaders)
vantor_embed_shaders(TARGET vk_buffer_cache_test HEADER buffer_cache_test_shaders.h
    SHADERS ${CMAKE_CURRENT_LIST_DIR}/vulkan/shaders/word_pattern.comp)

vantor_add_test(NAME vk_lavapipe_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_instance_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_render_runtime
    LABELS integration)

vantor_add_test(NAME vk_scheduler_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_scheduler_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_render_runtime
    LABELS integration tsan)

vantor_add_test(NAME vk_staging_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_staging_buffer_pool_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_render_runtime
    LABELS integration)

vantor_add_test(NAME vk_deferred_free_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_deferred_free_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_render_runtime
    LABELS integration)

vantor_add_test(NAME vk_image_copy_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_image_copy_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_render_runtime
    LABELS integration)

vantor_add_test(NAME vk_device_info_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_device_info_test.cpp
    LIBS vantor_render_vulkan
    LABELS integration)
add_dependencies(vk_device_info_test vk_device_info)
target_compile_definitions(vk_device_info_test PRIVATE
                           VK_DEVICE_INFO="$<TARGET_FILE:vk_device_info>")

# The SDL2 window's surface needs a display: the test runs under its own virtual one.
add_executable(vk_surface_test
    ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_surface_test.cpp
    $<TARGET_OBJECTS:vantor_test_vk_device>
    $<TARGET_OBJECTS:vantor_test_user_dir>)
target_link_libraries(vk_surface_test PRIVATE vantor_render_runtime vantor_test_support
                      GTest::gtest GTest::gtest_main)
find_program(VANTOR_XVFB_RUN xvfb-run)
if(VANTOR_XVFB_RUN)
    add_test(NAME vk_surface_test COMMAND ${VANTOR_XVFB_RUN} -a $<TARGET_FILE:vk_surface_test>)
else()
    add_test(NAME vk_surface_test COMMAND vk_surface_test)
endif()
set_tests_properties(vk_surface_test PROPERTIES LABELS integration)

vantor_add_test(NAME vk_gpu_profile_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_gpu_profile_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
        $<TARGET_OBJECTS:vantor_test_vk_draw>
    LIBS vantor_render_runtime
    LABELS integration)

# The runtime on the CPU device, with synchronisation validation.
vantor_add_test(NAME vk_runtime_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_runtime_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_render_runtime
    LABELS integration)

# Device creation with an upscaler that the test stands in for; makes instances of its own.
vantor_add_test(NAME vk_device_creation_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_device_creation_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_render_runtime
    LABELS integration)

# The draw pipe between the GPU command thread and the draw-recording thread, without a device.
vantor_add_test(NAME vk_draw_pipe_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_draw_pipe_test.cpp
    LIBS vantor_rasterizer
    LABELS unit tsan)

# The draw workers' threads and hand-shake, and the split of a run into parts.
vantor_add_test(NAME vk_draw_worker_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_draw_worker_test.cpp
    LIBS vantor_draw_workers
    LABELS unit tsan)

# The rasterizer bound to a command processor over fake memory, on the CPU device.
vantor_add_test(NAME vk_rasterizer_test WHOLE_COST 80
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_rasterizer_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_rasterizer vantor_test_gpu
    LABELS integration tsan)
if(VANTOR_LLVM_MC AND VANTOR_LLVM_OBJCOPY)
    # The scaling program of the pipeline tests, dispatched from a command stream.
    target_compile_definitions(vk_rasterizer_test
        PRIVATE PIPELINE_PROGRAMS_DIR="${PROJECT_BINARY_DIR}/pipeline_programs")
    add_dependencies(vk_rasterizer_test pipeline_programs)
endif()
# The frame end hands a pack picture to its texture: the pictures of the texture pack tests.
target_compile_definitions(vk_rasterizer_test
    PRIVATE VANTOR_PICTURES_DIR="${PROJECT_BINARY_DIR}/texture_replace_pictures")
add_dependencies(vk_rasterizer_test texture_replace_pictures)

# The command processor's suites again with this rasterizer bound in place of the recording
# renderer (their cases that read the recorded calls stay in gpu_cp_test).
# VANTOR_LIVERPOOL_SUITES is set by render/amdgpu.cmake, included before this file.
if(NOT VANTOR_LIVERPOOL_SUITES)
    message(FATAL_ERROR "render/amdgpu.cmake must be included before render/vulkan.cmake")
endif()
vantor_add_test(NAME vk_liverpool_test
    SOURCES
        ${VANTOR_LIVERPOOL_SUITES}
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_liverpool_renderer.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_rasterizer vantor_test_gpu
    LABELS integration)
target_include_directories(vk_liverpool_test PRIVATE ${PROJECT_SOURCE_DIR})
if(VANTOR_LLVM_MC AND VANTOR_LLVM_OBJCOPY)
    # The program the dispatch cases mark their buffers with.
    target_compile_definitions(vk_liverpool_test
        PRIVATE PIPELINE_PROGRAMS_DIR="${PROJECT_BINARY_DIR}/pipeline_programs")
    add_dependencies(vk_liverpool_test pipeline_programs)
endif()

# A test program of draws and dispatches from command streams, recorded into the game's own
# targets on the CPU device, with the GCN programs the pipeline tests assemble.
function(vantor_add_stream_draw_test name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "LIBS;LABELS")
    if(NOT ARG_LABELS)
        set(ARG_LABELS integration)
    endif()
    vantor_add_test(NAME ${name}
        SOURCES
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vulkan/${name}.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
        LIBS vantor_rasterizer vantor_test_gpu ${ARG_LIBS}
        LABELS ${ARG_LABELS})
    target_compile_definitions(${name}
        PRIVATE PIPELINE_PROGRAMS_DIR="${PROJECT_BINARY_DIR}/pipeline_programs")
    add_dependencies(${name} pipeline_programs)
endfunction()

if(VANTOR_LLVM_MC AND VANTOR_LLVM_OBJCOPY)
    # Draws from command streams recorded into the game's own targets.
    vantor_add_stream_draw_test(vk_rasterizer_draw_test)
    # Dispatches among draws: their renderings, barriers, host-done shaders and reports.
    vantor_add_stream_draw_test(vk_rasterizer_dispatch_test)
    # Runs of textured draws whose parts bind their images and samplers themselves.
    vantor_add_stream_draw_test(vk_rasterizer_part_images_test)
    # Textures and storage images read and written at a mip level, against the level's colour.
    vantor_add_stream_draw_test(vk_rasterizer_mips_test LIBS vantor_test_spirv)
    # Textured, tiled, stencil and occlusion scenes, exact against CPU models.
    vantor_add_stream_draw_test(vk_rasterizer_scene_test LIBS vantor_test_support vantor_test_spirv)
    vantor_embed_shaders(TARGET vk_rasterizer_scene_test HEADER rasterizer_scene_shaders.h
        SHADERS ${CMAKE_CURRENT_LIST_DIR}/vulkan/shaders/triangle.vert
                ${CMAKE_CURRENT_LIST_DIR}/vulkan/shaders/triangle.frag)
    # Dispatches that copy or clear images through buffer views, done as image operations.
    vantor_add_stream_draw_test(vk_rasterizer_shortcuts_test)
    # Draw-worker parts that bind vertex, index and indirect buffers themselves.
    vantor_add_stream_draw_test(vk_rasterizer_part_buffers_test)
    # Parts that bind again only what changed, and runs across pipelines of one render pass.
    vantor_add_stream_draw_test(vk_rasterizer_part_rebind_test)
    # Mutated registers and descriptors over the scenes; in the sanitizer build too.
    vantor_add_stream_draw_test(vk_rasterizer_fuzz_test LABELS unit)
endif()

# Draws through the geometry and tessellation stages from command streams, on the CPU device.
if(VANTOR_LLVM_MC AND VANTOR_LLVM_OBJCOPY)
    vantor_add_stream_draw_test(vk_stage_draw_test LIBS vantor_test_spirv)
endif()

# The rasterizer's small tasks, filters and descriptor probes, without a device.
vantor_add_test(NAME vk_rasterizer_hooks_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_rasterizer_hooks_test.cpp
    LIBS vantor_rasterizer
    LABELS unit)

# Viewports, scissors, depth, stencil (against a model of the console's stencil unit) and
# primitive state from registers.
vantor_add_test(NAME vk_rasterizer_state_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_rasterizer_state_test.cpp
    LIBS vantor_rasterizer
    LABELS unit)

# The windows of huge read-only vertex buffers and the index range of a draw.
vantor_add_test(NAME vk_buffer_windows_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_buffer_windows_test.cpp
    LIBS vantor_rasterizer
    LABELS unit)

# The presenter's choices without a device: hand-overs, fitting, swapchain lists, the look;
# the swapchain's owners over a fake device table.
vantor_add_test(NAME presenter_logic_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/presenter_logic_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/screenshot_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_swapchain_test.cpp
    LIBS vantor_presenter
    LABELS unit)

# The presenter in a window of its own virtual display, with the validation layers.
add_executable(vk_presenter_test
    ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_presenter_test.cpp
    $<TARGET_OBJECTS:vantor_test_x11_pixels>
    $<TARGET_OBJECTS:vantor_test_vk_device>
    $<TARGET_OBJECTS:vantor_test_user_dir>)
find_package(X11 REQUIRED)
target_link_libraries(vk_presenter_test PRIVATE vantor_presenter vantor_videoout vantor_devtools
                      vantor_test_support vantor_test_gpu X11::X11 PkgConfig::STB GTest::gtest
                      GTest::gtest_main)
if(VANTOR_LLVM_MC AND VANTOR_LLVM_OBJCOPY)
    # The upscaled frame's draws come from the pipeline tests' programs.
    target_compile_definitions(vk_presenter_test
        PRIVATE PIPELINE_PROGRAMS_DIR="${PROJECT_BINARY_DIR}/pipeline_programs")
    add_dependencies(vk_presenter_test pipeline_programs)
endif()
# Flips during the rasterizer's recording run on their own, also in the ThreadSanitizer build.
set_property(GLOBAL APPEND PROPERTY VANTOR_TSAN_TESTS vk_presenter_test)
if(VANTOR_XVFB_RUN)
    set(presenter_test_run ${VANTOR_XVFB_RUN} -a -s "-screen 0 640x480x24")
else()
    set(presenter_test_run "")
endif()
add_test(NAME vk_presenter_test COMMAND ${presenter_test_run}
         $<TARGET_FILE:vk_presenter_test> --gtest_filter=-*PresenterRecording*)
add_test(NAME vk_presenter_recording_test COMMAND ${presenter_test_run}
         $<TARGET_FILE:vk_presenter_test> --gtest_filter=*PresenterRecording*)
set_tests_properties(vk_presenter_test PROPERTIES LABELS integration TIMEOUT 300)
set_tests_properties(vk_presenter_recording_test PROPERTIES LABELS "integration;tsan" TIMEOUT 300)

# FSR 1 on the CPU device, with synchronisation validation.
vantor_add_test(NAME vk_fsr_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_fsr_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_presenter
    LABELS integration)

# The upscaler choice and the vendor libraries' layers, without the libraries.
vantor_add_test(NAME upscaler_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/upscaler_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit)

# The upscaler's images and composite on the CPU device, with synchronisation validation.
vantor_add_test(NAME vk_upscale_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_upscale_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_presenter
    LABELS integration)

# What a module declares towards its pipeline and the checks on it, on shaders glslc makes.
vantor_add_test(NAME vk_spirv_interface_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_spirv_interface_test.cpp
    LIBS vantor_pipeline_cache vantor_test_spirv
    LABELS unit)
# The validator in its helper processes: verdicts, its time bound, callers on several threads.
vantor_add_test(NAME vk_spirv_validator_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_spirv_validator_test.cpp
    LIBS vantor_spirv_validator
    LABELS unit tsan)
include(EmbedShaders)
vantor_embed_shaders(TARGET vk_spirv_interface_test HEADER spirv_interface_test_shaders.h
    SHADERS ${CMAKE_CURRENT_LIST_DIR}/vulkan/spirv_interface/resources.frag
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/spirv_interface/narrow.frag
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/spirv_interface/link.vert
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/spirv_interface/short.vert
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/spirv_interface/link.geom)

# The epic-detail rewrite of surface shaders, on shaders glslc makes.
vantor_add_test(NAME epic_texture_shader_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/epic_texture_shader_test.cpp
    LIBS vantor_render_vulkan vantor_test_spirv
    LABELS unit)
include(EmbedShaders)
vantor_embed_shaders(TARGET epic_texture_shader_test HEADER epic_test_shaders.h
    SHADERS ${CMAKE_CURRENT_LIST_DIR}/vulkan/epic_shaders/gbuffer.frag
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/epic_shaders/four_outputs.frag
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/epic_shaders/no_query.frag
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/epic_shaders/not_sites.frag)

# The menu probe's gates, and its readback on the CPU device.
# The menu probe's analysis of painted frames (no device).
vantor_add_test(NAME menu_probe_analysis_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_probe_analysis_test.cpp
    LIBS vantor_menu_probe vantor_test_support
    LABELS unit)

vantor_add_test(NAME vk_menu_probe_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_menu_probe_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_presenter
    LABELS integration)

# The host-pass registry and the passes' shared lookups, tables and reports, with doubles.
vantor_add_test(NAME host_pass_registry_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/host_pass_registry_test.cpp
    LIBS vantor_rasterizer
    LABELS unit)

# The host passes' fuzz harness over seeded random draws, without a device.
vantor_add_test(NAME host_pass_random_draws_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/host_pass_random_draws_test.cpp
    LIBS vantor_rasterizer
    LABELS unit)
# The same with the native effects (the harness's own choice is the enhanced ones).
add_test(NAME host_pass_random_draws_native_test COMMAND host_pass_random_draws_test)
set_tests_properties(host_pass_random_draws_native_test PROPERTIES LABELS unit TIMEOUT 300
                     ENVIRONMENT "VANTOR_EFFECTS=native;VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")

# The same harness on the CPU device under the validation layer, seeded and short.
vantor_add_test(NAME host_pass_random_device_draws_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/host_pass_random_device_draws_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_test_device.cpp
    LIBS vantor_rasterizer
    LABELS integration)

# The sprites pass's tables: the game viewport, guest bindings and the switches.
vantor_add_test(NAME sparks_pass_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/sparks_pass_test.cpp
    LIBS vantor_rasterizer
    LABELS unit)

# The game-texture provider and the bindings it replaces.
vantor_add_test(NAME game_textures_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/game_textures/game_textures_test.cpp
    LIBS vantor_game_textures
    LABELS unit)

# The host passes on the CPU device against NumPy references written into the build tree.
set(VANTOR_NUMPY_PYTHON "")
foreach(candidate python3 /usr/bin/python3)
    find_program(_python NAMES ${candidate} NO_CACHE)
    if(_python AND NOT VANTOR_NUMPY_PYTHON)
        execute_process(COMMAND ${_python} -c "import numpy" RESULT_VARIABLE _no_numpy
                        OUTPUT_QUIET ERROR_QUIET)
        if(_no_numpy EQUAL 0)
            set(VANTOR_NUMPY_PYTHON ${_python})
        endif()
    endif()
    unset(_python)
endforeach()
if(VANTOR_NUMPY_PYTHON)
    set(_reference_dir ${PROJECT_BINARY_DIR}/host_pass_reference)
    set(_reference_script ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/reference/host_pass_reference.py)
    add_custom_command(OUTPUT ${_reference_dir}/final_copy_scaled.bin
        COMMAND ${VANTOR_NUMPY_PYTHON} ${_reference_script} ${_reference_dir}
        DEPENDS ${_reference_script}
        COMMENT "Computing the host passes' reference images"
        VERBATIM)
    add_custom_target(host_pass_reference DEPENDS ${_reference_dir}/final_copy_scaled.bin)
    vantor_add_test(NAME host_pass_device_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/host_pass_device_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
        LIBS vantor_rasterizer
        LABELS integration)
    target_compile_definitions(host_pass_device_test
        PRIVATE HOST_PASS_REFERENCE_DIR="${_reference_dir}")
    add_dependencies(host_pass_device_test host_pass_reference)
    # A probe of the full-screen vertex shader's coverage and uv.
    include(EmbedShaders)
    vantor_embed_shaders(TARGET host_pass_device_test HEADER host_pass_probe_shaders.h
        NO_OPTIMIZE NAMESPACE Render::Vk::ProbeShaders
        SHADERS ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/uv_probe.frag)
    # The weather and fog passes, against references of their own.
    set(_weather_script ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/reference/weather_reference.py)
    add_custom_command(OUTPUT ${_reference_dir}/tonemap.bin ${_reference_dir}/rain.bin
                       ${_reference_dir}/volume_fog.bin
        COMMAND ${VANTOR_NUMPY_PYTHON} ${_weather_script} ${_reference_dir}
        DEPENDS ${_weather_script} ${_reference_script}
        COMMENT "Computing the weather passes' reference images"
        VERBATIM)
    add_custom_target(weather_reference DEPENDS ${_reference_dir}/tonemap.bin)
    vantor_add_test(NAME weather_pass_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/weather_pass_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
        LIBS vantor_rasterizer
        LABELS integration)
    target_compile_definitions(weather_pass_test PRIVATE HOST_PASS_REFERENCE_DIR="${_reference_dir}")
    add_dependencies(weather_pass_test weather_reference)
    # The fog shaders once more with their parameters in a storage buffer (their push-constant
    # block is larger than this device's range), and the full-screen vertex shader, for the
    # shaders' maths on the device.
    include(EmbedShaders)
    set(_pass_shaders ${PROJECT_SOURCE_DIR}/src/render/vulkan/host_pass_shaders)
    set(_buffer_dir ${CMAKE_CURRENT_BINARY_DIR}/weather_buffer_shaders)
    file(MAKE_DIRECTORY ${_buffer_dir}/shaders)
    set(_buffer_spv "")
    foreach(_module quarter_fog.frag scene_fog.frag fullscreen.vert)
        set(_flags -DPARAMS_IN_BUFFER)
        if(_module STREQUAL "fullscreen.vert")
            set(_flags "")
        endif()
        add_custom_command(OUTPUT ${_buffer_dir}/${_module}.spv
            COMMAND ${VANTOR_GLSLC} --target-env=vulkan1.3 ${_flags} -o ${_buffer_dir}/${_module}.spv
                    ${_pass_shaders}/${_module}
            COMMAND ${VANTOR_SPIRV_VAL} --target-env vulkan1.3 ${_buffer_dir}/${_module}.spv
            DEPENDS ${_pass_shaders}/${_module} ${_pass_shaders}/fog_params.glsl
                    ${_pass_shaders}/host_pass_common.glsl
            COMMENT "Compiling ${_module} with its parameters in a buffer"
            VERBATIM)
        list(APPEND _buffer_spv ${_buffer_dir}/${_module}.spv)
    endforeach()
    string(REPLACE ";" "|" _buffer_files "${_buffer_spv}")
    add_custom_command(OUTPUT ${_buffer_dir}/shaders/weather_buffer_shaders.h
        COMMAND ${CMAKE_COMMAND} -DSPV_OUTPUT=${_buffer_dir}/shaders/weather_buffer_shaders.h
                "-DSPV_FILES=${_buffer_files}"
                "-DSPV_NAMES=QuarterFogBufferSpv|SceneFogBufferSpv|FullscreenVertSpv"
                -P ${VANTOR_EMBED_SHADERS_SCRIPT}
        DEPENDS ${_buffer_spv} ${VANTOR_EMBED_SHADERS_SCRIPT}
        COMMENT "Embedding the fog shaders' buffer forms"
        VERBATIM)
    target_sources(weather_pass_test PRIVATE ${_buffer_dir}/shaders/weather_buffer_shaders.h)
    target_include_directories(weather_pass_test PRIVATE ${_buffer_dir})
    # The enhanced variants, in a process of their own (the switch is read once).
    add_test(NAME host_pass_device_enhanced_test
             COMMAND host_pass_device_test --gtest_filter=*Enhanced*)
    set_tests_properties(host_pass_device_enhanced_test PROPERTIES LABELS integration
                         TIMEOUT 300 ENVIRONMENT
                         "VANTOR_EFFECTS=enhanced;VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
    # The occlusion, reflection, opaque-depth, camera-motion and scene-copy passes.
    set(_ssr_reference_script ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/reference/ssr_reference.py)
    add_custom_command(OUTPUT ${_reference_dir}/ssr_half.bin
        COMMAND ${VANTOR_NUMPY_PYTHON} ${_ssr_reference_script} ${_reference_dir}
        DEPENDS ${_ssr_reference_script} ${_reference_script}
        COMMENT "Computing the occlusion and reflection passes' reference images"
        VERBATIM)
    add_custom_target(host_pass_ssr_reference DEPENDS ${_reference_dir}/ssr_half.bin)
    vantor_add_test(NAME host_pass_ssr_device_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/host_pass_ssr_device_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
        LIBS vantor_rasterizer
        LABELS integration)
    target_compile_definitions(host_pass_ssr_device_test
        PRIVATE HOST_PASS_REFERENCE_DIR="${_reference_dir}")
    add_dependencies(host_pass_ssr_device_test host_pass_ssr_reference)
    target_include_directories(host_pass_ssr_device_test PRIVATE ${PROJECT_BINARY_DIR}/src/render)
    # The two reflection shaders with their parameters in a storage buffer, for a device whose
    # push constants are too small for them.
    include(EmbedShaders)
    vantor_embed_shaders(TARGET host_pass_ssr_device_test HEADER host_pass_buffer_params.h
        NO_OPTIMIZE NAMESPACE Render::Vk::BufferParamsShaders
        SHADERS ${PROJECT_SOURCE_DIR}/src/render/vulkan/host_pass_shaders/ssr_trace.frag
                ${PROJECT_SOURCE_DIR}/src/render/vulkan/host_pass_shaders/ssr_mirror.frag
        DEFINES PARAMS_IN_BUFFER
        DEPENDS ${PROJECT_SOURCE_DIR}/src/render/vulkan/host_pass_shaders/host_pass_common.glsl)
    # The scene copy's mesh drawn through vertex input, for comparison.
    vantor_embed_shaders(TARGET host_pass_ssr_device_test HEADER vertex_input_shaders.h
        NO_OPTIMIZE NAMESPACE Render::Vk::VertexInputShaders
        SHADERS ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/mesh_vertex_input.vert)
    # The sprites pass: the spark pool and the power lights against NumPy.
    set(_sparks_script ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/reference/sparks_reference.py)
    add_custom_command(OUTPUT ${_reference_dir}/sparks.bin
        COMMAND ${VANTOR_NUMPY_PYTHON} ${_sparks_script} ${_reference_dir}
        DEPENDS ${_sparks_script}
        COMMENT "Computing the sprites pass's reference pool"
        VERBATIM)
    add_custom_target(sparks_reference DEPENDS ${_reference_dir}/sparks.bin)
    vantor_add_test(NAME sparks_device_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/sparks_device_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
        LIBS vantor_rasterizer
        LABELS integration)
    target_compile_definitions(sparks_device_test PRIVATE HOST_PASS_REFERENCE_DIR="${_reference_dir}")
    add_dependencies(sparks_device_test sparks_reference)
    # The native compute passes against their NumPy references.
    set(_compute_reference_dir ${PROJECT_BINARY_DIR}/native_compute_reference)
    set(_compute_reference_script
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/reference/native_compute_reference.py)
    add_custom_command(OUTPUT ${_compute_reference_dir}/exposure_meter.bin
                              ${_compute_reference_dir}/tiled_lighting_native.bin
        COMMAND ${VANTOR_NUMPY_PYTHON} ${_compute_reference_script} ${_compute_reference_dir}
        DEPENDS ${_compute_reference_script}
        COMMENT "Computing the native compute passes' references"
        VERBATIM)
    add_custom_target(native_compute_reference
        DEPENDS ${_compute_reference_dir}/exposure_meter.bin)
    vantor_add_test(NAME native_compute_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/native_compute_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
        LIBS vantor_rasterizer
        LABELS integration)
    target_compile_definitions(native_compute_test PRIVATE
        HOST_PASS_REFERENCE_DIR="${_reference_dir}"
        NATIVE_COMPUTE_REFERENCE_DIR="${_compute_reference_dir}")
    add_dependencies(native_compute_test native_compute_reference)
    # The passes' sRGB steps against the device's _SRGB formats, and the enhanced variants (the
    # effects choice is read once: those run in a process of their own).
    vantor_add_test(NAME host_pass_variant_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/host_pass_variant_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
        LIBS vantor_rasterizer
        LABELS integration)
    target_compile_definitions(host_pass_variant_test PRIVATE
        HOST_PASS_REFERENCE_DIR="${_reference_dir}")
    add_dependencies(host_pass_variant_test host_pass_reference)
    add_test(NAME host_pass_variant_enhanced_test
             COMMAND host_pass_variant_test --gtest_filter=*Enhanced*)
    set_tests_properties(host_pass_variant_enhanced_test PROPERTIES LABELS integration
                         TIMEOUT 300 ENVIRONMENT
                         "VANTOR_EFFECTS=enhanced;VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
else()
    message(STATUS "No python3 with NumPy: the host passes' device test is not built")
endif()

# The host passes reached through the rasterizer's draw entry, with a probe entry the switch
# names (read once per process: the program runs alone with it).
if(VANTOR_LLVM_MC AND VANTOR_LLVM_OBJCOPY)
    add_executable(host_pass_wiring_test
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/host_pass_wiring_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
        $<TARGET_OBJECTS:vantor_test_user_dir>)
    target_link_libraries(host_pass_wiring_test PRIVATE vantor_rasterizer vantor_test_gpu
                          vantor_test_support GTest::gtest GTest::gtest_main)
    target_compile_definitions(host_pass_wiring_test
        PRIVATE PIPELINE_PROGRAMS_DIR="${PROJECT_BINARY_DIR}/pipeline_programs")
    add_dependencies(host_pass_wiring_test pipeline_programs)
    add_test(NAME host_pass_wiring_test COMMAND host_pass_wiring_test)
    set_tests_properties(host_pass_wiring_test PROPERTIES LABELS integration TIMEOUT 300
                         ENVIRONMENT
                         "VANTOR_HOST_PASS_PROBE=0xd2a40050;VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
    # The sprites draw under the probe, then with the sparks entry and the lighting dispatch.
    add_test(NAME host_pass_wiring_sprites_order_test COMMAND host_pass_wiring_test)
    set_tests_properties(host_pass_wiring_sprites_order_test PROPERTIES LABELS integration
                         TIMEOUT 300 ENVIRONMENT
                         "VANTOR_HOST_PASS_PROBE=0x24dad4be;VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
    add_test(NAME host_pass_wiring_sprites_test COMMAND host_pass_wiring_test)
    set_tests_properties(host_pass_wiring_sprites_test PROPERTIES LABELS integration
                         TIMEOUT 300 ENVIRONMENT
                         "VANTOR_HOST_PASSES=sprites;VANTOR_EFFECTS=enhanced;VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
    # The rain's three draws and the scene fog with every pass on.
    add_test(NAME host_pass_wiring_rain_test COMMAND host_pass_wiring_test)
    set_tests_properties(host_pass_wiring_rain_test PROPERTIES LABELS integration
                         TIMEOUT 300 ENVIRONMENT
                         "VANTOR_HOST_PASSES=all;VANTOR_EFFECTS=enhanced;VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
endif()

# The water waves and the sprite art against NumPy references written into the build tree.
if(VANTOR_NUMPY_PYTHON)
    set(_waves_dir ${PROJECT_BINARY_DIR}/game_textures_reference)
    set(_waves_script ${CMAKE_CURRENT_LIST_DIR}/vulkan/game_textures/reference/waves_reference.py)
    add_custom_command(OUTPUT ${_waves_dir}/waves.bin
        COMMAND ${VANTOR_NUMPY_PYTHON} ${_waves_script} ${_waves_dir}
        DEPENDS ${_waves_script}
        COMMENT "Computing the water waves' reference"
        VERBATIM)
    add_custom_target(game_textures_reference DEPENDS ${_waves_dir}/waves.bin)
    vantor_add_test(NAME waves_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/game_textures/waves_test.cpp
        LIBS vantor_game_textures
        LABELS unit)
    target_compile_definitions(waves_test PRIVATE WAVES_REFERENCE_DIR="${_waves_dir}")
    add_dependencies(waves_test game_textures_reference)
    vantor_add_test(NAME game_textures_device_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/game_textures/game_textures_device_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
        LIBS vantor_game_textures
        LABELS integration)
    target_compile_definitions(game_textures_device_test PRIVATE
        SPRITE_ART_CHECK="${CMAKE_CURRENT_LIST_DIR}/vulkan/game_textures/reference/check_sprite_art.py")
endif()

# The host passes' modules as built: push-constant sizes, samplers, debug names, origin.
find_program(VANTOR_SPIRV_CROSS spirv-cross)
find_program(VANTOR_SPIRV_DIS spirv-dis)
if(VANTOR_SPIRV_CROSS AND VANTOR_SPIRV_DIS AND VANTOR_NUMPY_PYTHON)
    add_test(NAME host_pass_shaders_test
        COMMAND ${VANTOR_NUMPY_PYTHON}
                ${CMAKE_CURRENT_LIST_DIR}/vulkan/host_passes/reference/check_pass_shaders.py
                ${VANTOR_SPIRV_CROSS} ${VANTOR_SPIRV_DIS} ${PROJECT_BINARY_DIR}/src/render/shaders)
    set_tests_properties(host_pass_shaders_test PROPERTIES LABELS unit TIMEOUT 60)
endif()

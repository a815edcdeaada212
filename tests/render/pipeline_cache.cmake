# The pipeline cache: compile jobs and their threads.
vantor_add_test(NAME vk_pipeline_compiler_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_compiler_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit tsan)

# The bind after a pipeline bind: push-constant and descriptor memos, with recorded commands.
vantor_add_test(NAME vk_pipeline_bind_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_bind_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit)

# Pipelines on the CPU device with the validation layer: shared layouts, binds that a
# dispatch sees, the optimised build's swap and shader modules.
vantor_add_test(NAME vk_pipeline_base_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_base_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_render_runtime vantor_test_spirv
    LABELS integration)

# The pipeline cache's store: blob files, packs (damaged ones too), seeding, the size cap and a
# write killed half-way.
vantor_add_test(NAME cache_storage_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_storage_test.cpp
    LIBS vantor_cache_storage vantor_test_support
    LABELS unit)

# The host copy that replaces the game's range-copy shader: batches and bounds.
vantor_add_test(NAME vk_shader_hle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_shader_hle_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit)

# Keys from registers, the colour targets' selects and blend rules, specialisations, the
# binary information search.
vantor_add_test(NAME vk_pipeline_key_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_key_test.cpp
    LIBS vantor_pipeline_cache vantor_test_support
    LABELS unit)

# Small GCN programs for the pipeline cache, wrapped as the console's shader binaries by the
# test: llvm-mc output cut down to its .text section.
include(${CMAKE_CURRENT_LIST_DIR}/../shader_translator/frontend/programs.cmake)
if(VANTOR_LLVM_MC AND VANTOR_LLVM_OBJCOPY)
    set(_pipeline_programs_dir ${PROJECT_BINARY_DIR}/pipeline_programs)
    # The triangle's two stages are the translator tests' own draw programs.
    file(GLOB _pipeline_program_sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_LIST_DIR}/vulkan/pipeline_programs/*.s)
    list(APPEND _pipeline_program_sources
         ${CMAKE_CURRENT_LIST_DIR}/../shader_translator/frontend/programs/draw_vs.s
         ${CMAKE_CURRENT_LIST_DIR}/../shader_translator/frontend/programs/draw_ps.s)
    set(_pipeline_program_outputs)
    # Program `program` from `source`; further arguments go to the assembler (-defsym=NAME=VALUE).
    macro(vantor_pipeline_program program source)
        add_custom_command(
            OUTPUT ${_pipeline_programs_dir}/${program}.bin
            COMMAND ${CMAKE_COMMAND} -E make_directory ${_pipeline_programs_dir}
            COMMAND ${VANTOR_LLVM_MC} -arch=amdgcn -mcpu=bonaire -filetype=obj ${ARGN} ${source}
                    -o ${_pipeline_programs_dir}/${program}.o
            COMMAND ${VANTOR_LLVM_OBJCOPY} -O binary --only-section=.text
                    ${_pipeline_programs_dir}/${program}.o ${_pipeline_programs_dir}/${program}.bin
            DEPENDS ${source}
            COMMENT "Building pipeline test program ${program}"
            VERBATIM)
        list(APPEND _pipeline_program_outputs ${_pipeline_programs_dir}/${program}.bin)
    endmacro()
    foreach(_source IN LISTS _pipeline_program_sources)
        get_filename_component(_name ${_source} NAME_WE)
        vantor_pipeline_program(${_name} ${_source})
    endforeach()
    # The level store at the constant level 1.
    vantor_pipeline_program(cs_store_level_one
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/pipeline_programs/cs_store_level.s -defsym=LEVEL=1)
    # The level read beside a store with no level, at the constant level 1.
    vantor_pipeline_program(cs_copy_level_one_to_base
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/pipeline_programs/cs_copy_level_to_base.s -defsym=LEVEL=1)
    add_custom_target(pipeline_programs DEPENDS ${_pipeline_program_outputs})

    # Pipelines of translated programs on the CPU device with the validation layer: compute
    # dispatches against a CPU model, draws, stages the device cannot run.
    vantor_add_test(NAME vk_pipeline_cache_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_cache_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
            $<TARGET_OBJECTS:vantor_test_vk_draw>
            $<TARGET_OBJECTS:vantor_test_throw_scope>
        LIBS vantor_pipeline_cache vantor_render_runtime vantor_test_spirv vantor_test_support
        LABELS integration)
    target_compile_definitions(vk_pipeline_cache_test
        PRIVATE PIPELINE_PROGRAMS_DIR="${_pipeline_programs_dir}")
    add_dependencies(vk_pipeline_cache_test pipeline_programs)

    # The game's compute shaders prepared ahead of time: the archive search with its windows,
    # the index, the store and dispatches of a generic translation against a CPU model.
    vantor_add_test(NAME vk_generic_compute_test
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_generic_compute_test.cpp
            $<TARGET_OBJECTS:vantor_test_vk_device>
            $<TARGET_OBJECTS:vantor_test_throw_scope>
        LIBS vantor_pipeline_cache vantor_render_runtime vantor_test_spirv vantor_test_support
        LABELS integration tsan)
    target_compile_definitions(vk_generic_compute_test
        PRIVATE PIPELINE_PROGRAMS_DIR="${_pipeline_programs_dir}")
    add_dependencies(vk_generic_compute_test pipeline_programs)
endif()

# The range-copy shader's dispatch done as copies through the buffer cache.
vantor_add_test(NAME vk_shader_hle_copy_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_shader_hle_copy_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_shader_hle
    LABELS integration)

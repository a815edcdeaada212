# GCN instruction decoding and its tables.
vantor_add_test(NAME shader_frontend_decode_test
    SOURCES shader_translator/frontend/decode_test.cpp
            shader_translator/frontend/format_test.cpp
    LIBS vantor_shader_frontend
    LABELS unit)

include(${CMAKE_CURRENT_LIST_DIR}/frontend/corpus.cmake)
if(GCN_CORPUS)
    vantor_add_test(NAME shader_frontend_corpus_test
        SOURCES shader_translator/frontend/gcn_corpus_test.cpp
        LIBS vantor_shader_frontend
        LABELS unit)
    target_compile_definitions(shader_frontend_corpus_test PRIVATE GCN_CORPUS_PATH="${GCN_CORPUS}")
    add_dependencies(shader_frontend_corpus_test gcn_corpus)
endif()

# Buffer-address expressions over hand-built IR.
vantor_add_test(NAME shader_frontend_buffer_address_test
    SOURCES shader_translator/frontend/buffer_address_test.cpp
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_shader_translate
    LABELS unit)

# The vector translators, run on a small lane evaluator.
vantor_add_test(NAME shader_frontend_vector_test
    SOURCES shader_translator/frontend/vector_alu_test.cpp
            shader_translator/frontend/export_test.cpp
            shader_translator/frontend/interpolation_test.cpp
            shader_translator/frontend/data_share_test.cpp
            shader_translator/frontend/vector_fuzz_test.cpp
            $<TARGET_OBJECTS:vantor_test_lane_evaluator>
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_shader_translate
    LABELS unit)
# The same instructions on the CPU Vulkan device.
vantor_add_test(NAME shader_frontend_vector_gpu_test
    SOURCES shader_translator/frontend/vector_alu_gpu_test.cpp
            $<TARGET_OBJECTS:vantor_test_lane_evaluator>
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_shader_translate vantor_shader_backend vantor_test_spirv vantor_settings
    LABELS unit)
# The shader-fix switch is read once per process: one run per value.
foreach(_fixes 0 1 2)
    add_test(NAME shader_frontend_vector_test.fixes_${_fixes}
        COMMAND shader_frontend_vector_test --gtest_filter=VectorAluFloat.*
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(shader_frontend_vector_test.fixes_${_fixes} PROPERTIES
        LABELS unit ENVIRONMENT "VANTOR_SHADER_FIXES=${_fixes}")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/frontend/programs.cmake)
if(GCN_PROGRAMS_DIR)
    # The assembled test programs' loader, shared by the programs below.
    add_library(vantor_test_gcn_programs OBJECT shader_translator/frontend/gcn_programs.cpp)
    target_link_libraries(vantor_test_gcn_programs PRIVATE vantor_shader_frontend GTest::gtest)
    target_compile_definitions(vantor_test_gcn_programs PRIVATE GCN_PROGRAMS_DIR="${GCN_PROGRAMS_DIR}")

    vantor_add_test(NAME shader_frontend_translate_test
        SOURCES shader_translator/frontend/control_flow_graph_test.cpp
                shader_translator/frontend/structured_control_flow_test.cpp
                shader_translator/frontend/translate_test.cpp
                shader_translator/frontend/translator_core_test.cpp
                shader_translator/frontend/scalar_translate_test.cpp
                shader_translator/frontend/memory_translate_test.cpp
                shader_translator/frontend/fetch_prologue_test.cpp
                $<TARGET_OBJECTS:vantor_test_lane_evaluator>
                $<TARGET_OBJECTS:vantor_test_gcn_programs>
                $<TARGET_OBJECTS:vantor_test_throw_scope>
        LIBS vantor_shader_translate vantor_settings
        LABELS unit)
    target_compile_definitions(shader_frontend_translate_test
        PRIVATE GCN_PROGRAMS_DIR="${GCN_PROGRAMS_DIR}")
    add_dependencies(shader_frontend_translate_test gcn_programs)

    vantor_add_test(NAME shader_frontend_corpus_translate_test
        SOURCES shader_translator/frontend/corpus_translate_test.cpp
                $<TARGET_OBJECTS:vantor_test_gcn_programs>
                $<TARGET_OBJECTS:vantor_test_throw_scope>
        LIBS vantor_shader_translate vantor_shader_backend vantor_test_spirv vantor_settings
        LABELS unit)
    target_compile_definitions(shader_frontend_corpus_translate_test
        PRIVATE GCN_PROGRAMS_DIR="${GCN_PROGRAMS_DIR}")
    add_dependencies(shader_frontend_corpus_translate_test gcn_programs)

    # Test programs through translation, the passes and the back end on the CPU Vulkan device.
    vantor_add_test(NAME shader_frontend_program_gpu_test
        SOURCES shader_translator/frontend/program_gpu_test.cpp
                $<TARGET_OBJECTS:vantor_test_gcn_programs>
                $<TARGET_OBJECTS:vantor_test_throw_scope>
        LIBS vantor_shader_translate vantor_shader_backend vantor_test_spirv vantor_settings
        LABELS unit)
    target_compile_definitions(shader_frontend_program_gpu_test
        PRIVATE GCN_PROGRAMS_DIR="${GCN_PROGRAMS_DIR}")
    add_dependencies(shader_frontend_program_gpu_test gcn_programs)
endif()

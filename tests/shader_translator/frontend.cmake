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
            common/throw_scope.cpp
    LIBS vantor_shader_translate
    LABELS unit)

include(${CMAKE_CURRENT_LIST_DIR}/frontend/programs.cmake)
if(GCN_PROGRAMS_DIR)
    vantor_add_test(NAME shader_frontend_translate_test
        SOURCES shader_translator/frontend/control_flow_graph_test.cpp
                shader_translator/frontend/structured_control_flow_test.cpp
                shader_translator/frontend/translate_test.cpp
                shader_translator/frontend/translator_core_test.cpp
                shader_translator/frontend/scalar_translate_test.cpp
                shader_translator/frontend/memory_translate_test.cpp
                shader_translator/frontend/gcn_programs.cpp
                common/throw_scope.cpp
        LIBS vantor_shader_translate
        LABELS unit)
    target_compile_definitions(shader_frontend_translate_test
        PRIVATE GCN_PROGRAMS_DIR="${GCN_PROGRAMS_DIR}")
    add_dependencies(shader_frontend_translate_test gcn_programs)
endif()

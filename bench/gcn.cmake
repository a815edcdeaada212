# Decoded GCN instructions per second over the llvm-mc corpus of the decoder tests.
include(${PROJECT_SOURCE_DIR}/tests/shader_translator/frontend/corpus.cmake)
if(GCN_CORPUS)
    add_executable(gcn_decode_bench gcn_decode_bench.cpp)
    target_link_libraries(gcn_decode_bench PRIVATE vantor_shader_frontend benchmark::benchmark)
    target_compile_definitions(gcn_decode_bench PRIVATE GCN_CORPUS_PATH="${GCN_CORPUS}")
    add_dependencies(gcn_decode_bench gcn_corpus)
endif()

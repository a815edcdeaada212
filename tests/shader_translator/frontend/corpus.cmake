# The GCN test corpus: instructions assembled by llvm-mc for every opcode name of the tables
# (see make_gcn_corpus.py). Shared by the decoder tests and the decoder benchmark.
include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VANTOR_LLVM_MC NAMES llvm-mc llvm-mc-14 PATHS /usr/lib/llvm-14/bin)
if(VANTOR_LLVM_MC)
    set(GCN_CORPUS ${PROJECT_BINARY_DIR}/gcn_corpus/corpus.txt CACHE INTERNAL "")
    set(_gcn_corpus_script ${PROJECT_SOURCE_DIR}/tests/shader_translator/frontend/make_gcn_corpus.py)
    set(_gcn_instructions ${PROJECT_SOURCE_DIR}/src/shader_translator/frontend/gcn_instructions.txt)
    add_custom_command(
        OUTPUT ${GCN_CORPUS}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gcn_corpus
        COMMAND Python3::Interpreter ${_gcn_corpus_script} ${VANTOR_LLVM_MC} ${_gcn_instructions}
                ${GCN_CORPUS}
        DEPENDS ${_gcn_corpus_script} ${_gcn_instructions}
        COMMENT "Assembling the GCN decoder corpus with llvm-mc"
        VERBATIM
    )
    add_custom_target(gcn_corpus DEPENDS ${GCN_CORPUS})
else()
    vantor_missing_for_tests("llvm-mc not found: the GCN corpus test and benchmark are not built")
    set(GCN_CORPUS "" CACHE INTERNAL "")
endif()

# Shader front-end translation per program and per phase over the test programs, beside
# decoding alone.
include(${PROJECT_SOURCE_DIR}/tests/shader_translator/frontend/programs.cmake)
if(GCN_PROGRAMS_DIR)
    add_executable(shader_frontend_bench shader_frontend_bench.cpp)
    find_library(SPIRV_TOOLS_OPT_BENCH_LIBRARY NAMES SPIRV-Tools-opt REQUIRED)
    find_library(SPIRV_TOOLS_CORE_BENCH_LIBRARY NAMES SPIRV-Tools REQUIRED)
    target_link_libraries(shader_frontend_bench PRIVATE vantor_shader_translate
                          vantor_shader_backend ${SPIRV_TOOLS_OPT_BENCH_LIBRARY}
                          ${SPIRV_TOOLS_CORE_BENCH_LIBRARY} benchmark::benchmark)
    target_compile_definitions(shader_frontend_bench PRIVATE GCN_PROGRAMS_DIR="${GCN_PROGRAMS_DIR}")
    add_dependencies(shader_frontend_bench gcn_programs)
endif()

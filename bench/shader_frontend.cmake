# Shader front-end translation per program and per phase over the test programs, beside
# decoding alone.
include(${PROJECT_SOURCE_DIR}/tests/shader_translator/frontend/programs.cmake)
if(GCN_PROGRAMS_DIR)
    add_executable(shader_frontend_bench shader_frontend_bench.cpp)
    target_link_libraries(shader_frontend_bench PRIVATE vantor_shader_translate
                          benchmark::benchmark)
    target_compile_definitions(shader_frontend_bench PRIVATE GCN_PROGRAMS_DIR="${GCN_PROGRAMS_DIR}")
    add_dependencies(shader_frontend_bench gcn_programs)
endif()

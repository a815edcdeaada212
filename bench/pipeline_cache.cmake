# The pipeline cache: the store's Open with and without its pack against one file read; graphics
# pipeline lookups (last key, recent, map) against a key hash and an unordered_map find; the
# warm-up and the generic compute preparation against a bare pipeline; generic compute lookups.
add_executable(pipeline_cache_bench pipeline_cache_bench.cpp)
target_link_libraries(pipeline_cache_bench PRIVATE vantor_cache_storage vantor_pipeline_cache
                      vantor_render_runtime vantor_test_support benchmark::benchmark)
target_include_directories(pipeline_cache_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/render/vulkan)
target_compile_definitions(pipeline_cache_bench
    PRIVATE PIPELINE_PROGRAMS_DIR="${PROJECT_BINARY_DIR}/pipeline_programs")
if(TARGET pipeline_programs)
    add_dependencies(pipeline_cache_bench pipeline_programs)
endif()

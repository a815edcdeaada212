# The rasterizer's draw pipe against a plain copy of the same record bytes.
add_executable(rasterizer_bench rasterizer_bench.cpp)
target_link_libraries(rasterizer_bench PRIVATE vantor_rasterizer benchmark::benchmark)
find_package(GTest QUIET)
if(TARGET vantor_test_gpu AND TARGET GTest::gtest AND VANTOR_LLVM_MC AND VANTOR_LLVM_OBJCOPY)
    # The full draw runs the pipeline tests' programs.
    target_link_libraries(rasterizer_bench PRIVATE vantor_test_gpu GTest::gtest)
    target_compile_definitions(rasterizer_bench
        PRIVATE PIPELINE_PROGRAMS_DIR="${PROJECT_BINARY_DIR}/pipeline_programs")
    add_dependencies(rasterizer_bench pipeline_programs)
endif()

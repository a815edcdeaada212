# Load-time code patching of the fixture executable against one plain decode pass of its code.
get_property(bench_patcher_target GLOBAL PROPERTY VANTOR_PATCHER_TARGET)
if(bench_patcher_target)
    add_executable(patcher_bench ${CMAKE_CURRENT_LIST_DIR}/patcher_bench.cpp)
    target_link_libraries(patcher_bench PRIVATE ${bench_patcher_target} benchmark::benchmark)
endif()

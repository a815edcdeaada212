# The profiler's counters, zones, snapshots, flips and samples, and the slot vector.
add_executable(diagnostics_bench ${CMAKE_CURRENT_LIST_DIR}/diagnostics_bench.cpp)
target_link_libraries(diagnostics_bench PRIVATE vantor_common benchmark::benchmark)
target_include_directories(diagnostics_bench PRIVATE ${PROJECT_SOURCE_DIR})

# The profiler's counters, zones, snapshots, flips and samples, the slot vector, and the
# debugger's pause.
add_executable(diagnostics_bench ${CMAKE_CURRENT_LIST_DIR}/diagnostics_bench.cpp)
target_link_libraries(diagnostics_bench PRIVATE vantor_common vantor_kernel benchmark::benchmark)
target_include_directories(diagnostics_bench PRIVATE ${PROJECT_SOURCE_DIR})

# Cost of a log statement: filtered out at the call site, and written through the whole chain.
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
target_link_libraries(log_bench PRIVATE vantor_common benchmark::benchmark)

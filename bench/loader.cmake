# NID table lookups and NID computation.
add_executable(loader_bench ${CMAKE_CURRENT_LIST_DIR}/loader_bench.cpp)
target_link_libraries(loader_bench PRIVATE vantor_loader benchmark::benchmark)

# Guest memory: map, unmap, protect, query and backing copies against the bare host calls.
add_executable(memory_bench ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
target_link_libraries(memory_bench PRIVATE vantor_memory benchmark::benchmark)

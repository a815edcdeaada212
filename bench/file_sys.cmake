# Archive read throughput against a plain host read of the same fixture.
add_executable(file_sys_bench ${CMAKE_CURRENT_LIST_DIR}/file_sys_bench.cpp)
target_link_libraries(file_sys_bench PRIVATE vantor_file_sys benchmark::benchmark)

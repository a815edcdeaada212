# Archive read throughput against a plain host read of the same fixture.
add_executable(file_sys_bench ${CMAKE_CURRENT_LIST_DIR}/file_sys_bench.cpp)
target_link_libraries(file_sys_bench PRIVATE vantor_file_sys benchmark::benchmark PkgConfig::ZSTD)
# Opening a file through the mount table against a host open+close of the same file.
add_executable(mount_open_bench ${CMAKE_CURRENT_LIST_DIR}/mount_open_bench.cpp)
target_link_libraries(mount_open_bench PRIVATE vantor_file_sys benchmark::benchmark)

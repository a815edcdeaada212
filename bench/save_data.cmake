# The save data: save-memory writes, the directory search and a slot backup against the
# host's own file operations.
if(TARGET vantor_save_data)
    add_executable(save_data_bench ${CMAKE_CURRENT_LIST_DIR}/save_data_bench.cpp)
    target_link_libraries(save_data_bench PRIVATE vantor_save_data benchmark::benchmark)
endif()

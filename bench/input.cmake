# The input's hot paths: a key event through the evaluation, a 64-sample pad read.
if(TARGET vantor_pad)
    add_executable(input_bench ${CMAKE_CURRENT_LIST_DIR}/input_bench.cpp)
    target_link_libraries(input_bench PRIVATE vantor_pad benchmark::benchmark)
endif()

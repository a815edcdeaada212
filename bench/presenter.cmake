# The presenter's screenshot conversion against memcpy.
add_executable(presenter_bench presenter_bench.cpp)
target_link_libraries(presenter_bench PRIVATE vantor_presenter benchmark::benchmark)

# The presenter's screenshot conversion against memcpy, its passes at window sizes against a
# blit to the same size, and its flips in a window against a bare present.
add_executable(presenter_bench presenter_bench.cpp)
target_link_libraries(presenter_bench PRIVATE vantor_presenter benchmark::benchmark)

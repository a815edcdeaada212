# gcn_decode: prints the instructions of a file of raw GCN shader code.
add_executable(gcn_decode gcn_decode/main.cpp)
target_link_libraries(gcn_decode PRIVATE vantor_shader_frontend CLI11::CLI11)

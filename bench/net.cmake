# The guest socket layer, libSceNet's epoll and the network-control local-address query
# against the host's own calls, on loopback only.
if(TARGET vantor_net)
    add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
    target_link_libraries(net_bench PRIVATE vantor_net benchmark::benchmark)
endif()

# vantor_net: libSceNet, libSceSsl, guest sockets over host sockets, the kernel's socket calls.
add_library(vantor_net STATIC
    ${CMAKE_CURRENT_LIST_DIR}/network/epoll.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/net.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/net_resolver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/netctl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/posix_sockets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/ssl2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/sys_net.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/unix_sockets.cpp
)
target_link_libraries(vantor_net PUBLIC vantor_kernel)

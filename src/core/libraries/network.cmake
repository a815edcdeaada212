# vantor_net: guest sockets over the host's, and the socket calls the kernel forwards to.
add_library(vantor_net STATIC
    ${CMAKE_CURRENT_LIST_DIR}/network/posix_sockets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/sys_net.cpp
)
target_link_libraries(vantor_net PUBLIC vantor_kernel)

# Guest sockets against the host's, on the loopback interface only.
vantor_add_test(NAME net_socket_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/socket_test.cpp
    LIBS vantor_net
    LABELS integration net)

# libSceNet's rows, result rule, byte order and address texts.
vantor_add_test(NAME net_library_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/net_test.cpp
    LIBS vantor_net
    LABELS integration net)

# Network control: rows, the online state, this machine's network facts, callback slots.
vantor_add_test(NAME netctl_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/netctl_test.cpp
    LIBS vantor_net
    LABELS integration net)

# libSceNet's epoll over guest sockets.
vantor_add_test(NAME net_epoll_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/epoll_test.cpp
    LIBS vantor_net
    LABELS integration net)

# libSceNet's name resolver, alone and in an epoll; names from tools/netns_run.sh's hosts.
vantor_add_test(NAME net_resolver_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/resolver_test.cpp
    LIBS vantor_net
    LABELS integration net)

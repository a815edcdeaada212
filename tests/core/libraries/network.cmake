# Guest sockets against the host's, on the loopback interface only. The programs that open
# sockets run in their own network namespace (net) and again under ThreadSanitizer (tsan).
vantor_add_test(NAME net_socket_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/socket_test.cpp
    LIBS vantor_net
    LABELS integration net tsan)

# libSceNet's rows, result rule, byte order and address texts.
vantor_add_test(NAME net_library_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/net_test.cpp
    LIBS vantor_net
    LABELS integration net tsan)

# Network control: rows, the online state, this machine's network facts, callback slots.
vantor_add_test(NAME netctl_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/netctl_test.cpp
    LIBS vantor_net
    LABELS integration net tsan)

# libSceNet's epoll over guest sockets.
vantor_add_test(NAME net_epoll_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/epoll_test.cpp
    LIBS vantor_net
    LABELS integration net tsan)

# libSceNet's name resolver, alone and in an epoll; names from tools/netns_run.sh's hosts.
vantor_add_test(NAME net_resolver_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/resolver_test.cpp
    LIBS vantor_net
    LABELS integration net tsan)

# A made game that echoes through a server the test starts, run as a player runs it (inside
# the test's network namespace; the program reserves the guest window).
if(COMMAND vantor_console_elf)
    vantor_console_elf(net_echo_guest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/guest/net_echo.c
        IMPORTS sceKernelWrite@libkernel _exit@libkernel sceNetSocket@libSceNet
                sceNetConnect@libSceNet sceNetSend@libSceNet sceNetRecv@libSceNet
                sceNetSocketClose@libSceNet sceNetInetPton@libSceNet
                sceNetCtlGetState@libSceNetCtl
        MODULE_NAME net_echo)
    vantor_add_test(NAME net_echo_game_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/echo_game_test.cpp
        LABELS integration guestwindow net)
    add_dependencies(net_echo_game_test net_echo_guest VantorEmberlin)
    target_compile_definitions(net_echo_game_test PRIVATE
        PROGRAM="$<TARGET_FILE:VantorEmberlin>" NET_ECHO_ELF="${net_echo_guest_PATH}")
endif()

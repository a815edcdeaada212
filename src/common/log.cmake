# The log's sink chain and set-up, fatal stops and the thread utilities with their host calls.
target_sources(vantor_common PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/logging/async_sink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logging/backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logging/debugger_sink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logging/filter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logging/log_file_sink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/debugger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/thread.cpp
)

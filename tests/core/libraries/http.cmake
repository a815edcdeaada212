# libSceHttp's text work: URIs, the response parsers, the host-override file.
vantor_add_test(NAME http_text_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/http_text_test.cpp
    LIBS vantor_http
    LABELS unit)

# libSceHttp and libSceHttp2 towards the game, over a transport double.
vantor_add_test(NAME http_library_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/http_library_test.cpp
    LIBS vantor_http
    LABELS integration tsan)

# The real exchange against loopback servers the tests start (Python's http.server, a test CA
# made with openssl at test time).
vantor_add_test(NAME http_transport_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/http_transport_test.cpp
    LIBS vantor_http
    LABELS integration net tsan)
target_compile_definitions(http_transport_test PRIVATE
    VANTOR_HTTP_TEST_SERVER="${PROJECT_SOURCE_DIR}/tests/support/http_test_server.py")

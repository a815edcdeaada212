# libSceHttp's text work: URIs, the response parsers, the host-override file.
vantor_add_test(NAME http_text_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network/http_text_test.cpp
    LIBS vantor_http
    LABELS unit)

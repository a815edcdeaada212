# vantor_http: libSceHttp and libSceHttp2, whose requests are carried out for real on the host
# (HTTP/1.1 and HTTPS through Debian's cpp-httplib, gzip through zlib).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
add_library(vantor_http STATIC
    ${CMAKE_CURRENT_LIST_DIR}/network/http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http_access.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http_header_bound.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http_overrides.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http_parsers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http_transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http_uri.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network/http_workers.cpp
)
target_link_libraries(vantor_http PUBLIC vantor_kernel vantor_loader vantor_settings vantor_common nlohmann_json::nlohmann_json
                      PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)

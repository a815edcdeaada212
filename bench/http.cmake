# libSceHttp's exchange, inflation and body reads beside the host's own.
if(TARGET vantor_http)
    add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
    target_link_libraries(http_bench PRIVATE vantor_http benchmark::benchmark)
    # libcurl is the reference client of the exchange rows, where it is installed.
    find_package(CURL QUIET)
    if(CURL_FOUND)
        target_compile_definitions(http_bench PRIVATE HTTP_BENCH_CURL)
        target_link_libraries(http_bench PRIVATE CURL::libcurl)
    endif()
endif()

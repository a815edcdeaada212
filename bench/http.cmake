# libSceHttp's exchange, inflation and body reads beside the host's own.
if(TARGET vantor_http)
    add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
    target_link_libraries(http_bench PRIVATE vantor_http benchmark::benchmark)
endif()

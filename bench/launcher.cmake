# The launcher window's frame against a bare clear and present (needs a display).
if(TARGET vantor_launcher)
    add_executable(launcher_bench ${CMAKE_CURRENT_LIST_DIR}/launcher_bench.cpp)
    target_link_libraries(launcher_bench PRIVATE vantor_launcher benchmark::benchmark)
endif()

# The system services' hot calls against the host's own primitives (and a headless overlay
# frame with a message dialog against an empty one).
if(TARGET vantor_systemservice AND TARGET vantor_test_imgui)
    add_executable(system_services_bench ${CMAKE_CURRENT_LIST_DIR}/system_services_bench.cpp)
    target_link_libraries(system_services_bench PRIVATE vantor_systemservice vantor_rtc
                          vantor_dialogs vantor_test_imgui benchmark::benchmark)
endif()

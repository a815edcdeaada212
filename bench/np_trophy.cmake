# The online-services callback check, the trophy queries, unlocks and the notice against the
# host's own work (pugixml, FFmpeg, two mutexes, an empty overlay frame).
if(TARGET vantor_np AND TARGET vantor_test_imgui)
    add_executable(np_trophy_bench ${CMAKE_CURRENT_LIST_DIR}/np_trophy_bench.cpp)
    target_link_libraries(np_trophy_bench PRIVATE vantor_np vantor_test_imgui benchmark::benchmark)
endif()

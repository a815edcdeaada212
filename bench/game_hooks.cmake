# The game hooks' caves against the game's own paths.
if(TARGET vantor_test_hooks AND TARGET vantor_test_gpu)
    add_executable(game_hooks_bench ${CMAKE_CURRENT_LIST_DIR}/game_hooks_bench.cpp)
    target_include_directories(game_hooks_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(game_hooks_bench PRIVATE vantor_test_hooks vantor_test_gpu benchmark::benchmark)
endif()

# The shared homebrew's frame rate, uncapped, in 1600x900 and 1920x1080 windows against its
# rate at 1:1, and its memory over a session through four window sizes, the whole program run
# under the current display.
if(TARGET VantorEmberlin)
    add_executable(homebrew_window_bench ${CMAKE_CURRENT_LIST_DIR}/homebrew_window_bench.cpp)
    target_link_libraries(homebrew_window_bench PRIVATE benchmark::benchmark)
    target_include_directories(homebrew_window_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(homebrew_window_bench PRIVATE
        VANTOR_PROGRAM_PATH="$<TARGET_FILE:VantorEmberlin>")
    add_dependencies(homebrew_window_bench VantorEmberlin)
endif()

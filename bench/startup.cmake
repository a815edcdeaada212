# The program's start on the fixture archive (to its stop message) against its start without a
# renderer plus the Vulkan instance and device alone, and against its bare start; and the
# drawing homebrew's close on a loaded machine, from the signal to the process's end.
if(TARGET VantorEmberlin)
    add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
    target_link_libraries(startup_bench PRIVATE benchmark::benchmark vantor_render_runtime
                          SDL2::SDL2)
    target_include_directories(startup_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(startup_bench PRIVATE
        VANTOR_PROGRAM_PATH="$<TARGET_FILE:VantorEmberlin>")
    add_dependencies(startup_bench VantorEmberlin)
endif()

# The texture cache: GPU detiling against a buffer copy, memcpy and the CPU reference; the
# exact-hit lookup and the sampler front hit against an unordered_map find; the collection
# beside a real frame, the flips game's, run through the program.
add_executable(texture_cache_bench texture_cache_bench.cpp)
target_link_libraries(texture_cache_bench PRIVATE vantor_texture_cache vantor_test_support
                      benchmark::benchmark)
if(TARGET VantorEmberlin AND TARGET app_flips_in_flight_guest)
    target_compile_definitions(texture_cache_bench PRIVATE
        VANTOR_PROGRAM_PATH="$<TARGET_FILE:VantorEmberlin>"
        FLIPS_GAME_ELF="$<TARGET_PROPERTY:app_flips_in_flight_guest,ELF>")
    add_dependencies(texture_cache_bench VantorEmberlin app_flips_in_flight_guest)
endif()

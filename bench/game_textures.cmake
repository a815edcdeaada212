# The game textures: the water waves made on six workers against one.
add_executable(game_textures_bench game_textures_bench.cpp)
target_link_libraries(game_textures_bench PRIVATE vantor_game_textures benchmark::benchmark)

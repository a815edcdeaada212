# The pass textures and the texture replacement: the pack's candidate test and texture key
# against XXH3 of the same bytes; the manifest's lookup against a loop over its sizes. The
# images' shadow-map rule reads the loaded executable's place from the memory patcher.
get_property(pass_textures_patcher GLOBAL PROPERTY VANTOR_PATCHER_TARGET)
add_executable(pass_textures_bench pass_textures_bench.cpp)
target_link_libraries(pass_textures_bench PRIVATE vantor_texture_replace vantor_texture_image vantor_test_support
                      ${pass_textures_patcher} benchmark::benchmark)

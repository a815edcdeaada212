# The in-game overlay layers' frame against the demo window, and the menu probe's analysis
# against a copy of the frame, the texture manager's pictures against stb_image, and the
# overlay's renderer against Dear ImGui's own Vulkan back end.
if(TARGET vantor_menu_mouse_layer AND TARGET vantor_kbm_help AND TARGET vantor_test_imgui
   AND TARGET vantor_test_imgui_vulkan)
    add_executable(imgui_layer_bench ${CMAKE_CURRENT_LIST_DIR}/imgui_layer_bench.cpp)
    target_link_libraries(imgui_layer_bench PRIVATE vantor_menu_mouse_layer vantor_kbm_help
                          vantor_test_imgui vantor_test_imgui_vulkan vantor_imgui_core PNG::PNG
                          PkgConfig::STB benchmark::benchmark)
endif()

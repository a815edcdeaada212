vantor_add_test(NAME imgui_menu_mouse_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/game_menu_mouse_test.cpp
    LIBS vantor_imgui
    LABELS unit)

vantor_add_test(NAME pc_settings_ini_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/pc_settings/settings_ini_test.cpp
    LIBS vantor_pc_settings
    LABELS unit tsan)

vantor_add_test(NAME imgui_ini_check_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/ini_check_test.cpp
    LIBS vantor_imgui_layer
    LABELS unit)

vantor_add_test(NAME imgui_layer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/imgui_layer_test.cpp
    LIBS vantor_imgui_layer vantor_test_support
    LABELS unit)

vantor_add_test(NAME imgui_menu_mouse_layer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/game_menu_mouse_layer_test.cpp
    LIBS vantor_menu_mouse_layer vantor_test_imgui
    LABELS unit)

vantor_add_test(NAME imgui_kbm_help_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/kbm_help_test.cpp
    LIBS vantor_kbm_help vantor_test_imgui
    LABELS unit)

vantor_add_test(NAME imgui_notifications_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/notifications_test.cpp
    LIBS vantor_test_imgui
    LABELS unit)

# The overlay core on the CPU device (pictures, frames).
vantor_add_test(NAME imgui_core_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/imgui/imgui_core_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_imgui_core vantor_render_runtime PNG::PNG
    LABELS integration)

vantor_add_test(NAME imgui_input_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/imgui_input_test.cpp
    LIBS vantor_imgui_core vantor_test_imgui
    LABELS unit)

# The overlay's input against Dear ImGui's own SDL2 back end (SDL's dummy video, a virtual pad;
# the pointer on an X server of its own).
vantor_add_test(NAME imgui_input_match_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/imgui_input_match_test.cpp
    LIBS vantor_imgui_core imgui
    LABELS integration)

# The texture manager's worker and pictures shared across threads.
vantor_add_test(NAME imgui_texture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/imgui_texture_test.cpp
    LIBS vantor_imgui_layer PNG::PNG
    LABELS unit tsan)

vantor_add_test(NAME pc_settings_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/pc_settings/pc_settings_test.cpp
    LIBS vantor_pc_settings
    LABELS unit tsan)

# Changes through the settings' entry, seen where the renderer and the upscaler layers act.
add_library(vantor_test_ffx_loader MODULE ${CMAKE_CURRENT_LIST_DIR}/support/ffx_loader_stub.c)
vantor_add_test(NAME pc_settings_live_apply_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/pc_settings/live_apply_test.cpp
    LIBS vantor_pc_settings vantor_rasterizer
    LABELS unit)
target_compile_definitions(pc_settings_live_apply_test
    PRIVATE FFX_LOADER_STUB="$<TARGET_FILE:vantor_test_ffx_loader>")
add_dependencies(pc_settings_live_apply_test vantor_test_ffx_loader)

# The display-mode row on an SDL window under an X server of its own.
vantor_add_test(NAME pc_settings_display_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/pc_settings/display_mode_window_test.cpp
    LIBS vantor_pc_settings
    LABELS integration)

vantor_add_test(NAME pc_settings_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/pc_settings/settings_window_test.cpp
    LIBS vantor_pc_settings_window vantor_test_imgui
    LABELS unit)

# The settings window through the overlay core on the CPU device: its keys as SDL events, its
# picture probed at design points.
vantor_add_test(NAME pc_settings_window_device_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/imgui/pc_settings/settings_window_device_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_pc_settings_window vantor_imgui_core vantor_render_runtime
    LABELS integration)

vantor_add_test(NAME imgui_fonts_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/imgui_fonts_test.cpp
    LIBS vantor_imgui_core
    LABELS unit)

# The overlay's system cursor and input method (its window tests start their own Xvfb).
vantor_add_test(NAME imgui_platform_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/imgui_platform_test.cpp
    LIBS vantor_imgui_core vantor_test_imgui
    LABELS integration)

# The overlay's renderer against Dear ImGui's own Vulkan back end on the CPU device.
vantor_add_test(NAME imgui_renderer_match_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/imgui/imgui_renderer_match_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_imgui_core vantor_render_runtime vantor_test_imgui_vulkan
    LABELS integration)

find_package(X11 REQUIRED)
# The menu mouse over a presented options list on an X server of the test's own: the window,
# the presenter with the overlay, the menu probe and a stand-in game, driven by xdotool.
vantor_add_test(NAME imgui_menu_run_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/imgui/menu_run_test.cpp
        $<TARGET_OBJECTS:vantor_test_x11_pixels>
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_presenter vantor_menu_mouse_layer vantor_sdl_window vantor_test_gpu X11::X11
    LABELS integration)

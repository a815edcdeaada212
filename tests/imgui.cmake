vantor_add_test(NAME imgui_menu_mouse_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/game_menu_mouse_test.cpp
    LIBS vantor_imgui
    LABELS unit)

vantor_add_test(NAME pc_settings_ini_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/pc_settings/settings_ini_test.cpp
    LIBS vantor_pc_settings
    LABELS unit)

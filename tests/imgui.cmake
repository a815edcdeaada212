vantor_add_test(NAME imgui_menu_mouse_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/imgui/game_menu_mouse_test.cpp
    LIBS vantor_imgui
    LABELS unit)

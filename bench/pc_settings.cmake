# The in-game PC settings: automatic-quality frame notes, the game menu's rows, the window's
# frame.
if(TARGET vantor_pc_settings_window)
    add_executable(pc_settings_bench ${CMAKE_CURRENT_LIST_DIR}/pc_settings_bench.cpp)
    target_link_libraries(pc_settings_bench PRIVATE vantor_pc_settings_window benchmark::benchmark)
endif()

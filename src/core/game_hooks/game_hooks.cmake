# vantor_game_hooks: the patches of the game's own code (hook frame, caves, host sides) and
# their installs in order.
add_library(vantor_game_hooks STATIC
    ${CMAKE_CURRENT_LIST_DIR}/cutscene_skip_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dlss_jitter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw_list_census.cpp
    ${CMAKE_CURRENT_LIST_DIR}/game_ui_hook.cpp
    ${CMAKE_CURRENT_LIST_DIR}/game_waits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hook_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install_order.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mouse_aim.cpp
    ${CMAKE_CURRENT_LIST_DIR}/movie_hook.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_draws.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_shadows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pad_motion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pc_page.cpp
    ${CMAKE_CURRENT_LIST_DIR}/script_hooks.cpp
)
target_link_libraries(vantor_game_hooks PUBLIC vantor_common vantor_loader vantor_file_sys
                      vantor_memory vantor_gpu_formats vantor_kernel)

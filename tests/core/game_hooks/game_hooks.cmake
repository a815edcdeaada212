# The game hooks over a synthetic image: the shared frame, each hook's cave on the host CPU
# and its host side, and the expected code bytes against an outside disassembler.
vantor_add_test(NAME core_game_hooks_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/cave_registers_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/cutscene_skip_frame_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/device_text_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/dlss_jitter_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/draw_list_census_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/expected_code_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/game_ui_hook_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/game_waits_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/hook_frame_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/mouse_aim_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/movie_hook_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/native_draws_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/native_shadows_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pad_motion_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pc_page_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/script_hooks_test.cpp
    LIBS vantor_test_hooks vantor_test_gpu
    LABELS unit)
find_program(VANTOR_LLVM_MC NAMES llvm-mc-14 llvm-mc)
if(VANTOR_LLVM_MC)
    target_compile_definitions(core_game_hooks_tests PRIVATE VANTOR_LLVM_MC="${VANTOR_LLVM_MC}")
else()
    vantor_missing_for_tests("llvm-mc is missing: the game hooks' code rows are not checked")
endif()

# The mailbox shared by a host thread and a cave, and native draws' capture lock shared by game
# threads, the command processor and the report, under ThreadSanitizer as well.
vantor_add_test(NAME core_game_hooks_race_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mouse_aim_race_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/native_draws_race_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pc_page_race_test.cpp
    LIBS vantor_test_hooks vantor_test_gpu
    LABELS unit tsan)

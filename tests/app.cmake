# The program on the real archive fixture: it finds the game, mounts it, loads and links the
# executable, then stops with its message (it reserves the guest window: plain builds only).
add_test(NAME program_links_archive_game
    COMMAND ${CMAKE_COMMAND} -E env VANTOR_USER_DIR=${CMAKE_CURRENT_BINARY_DIR}/program_user
            $<TARGET_FILE:VantorEmberlin> --game ${VANTOR_FIXTURES_DIR}/zar/game.zar)
set_tests_properties(program_links_archive_game PROPERTIES
    LABELS "integration;guestwindow"
    PASS_REGULAR_EXPRESSION "executable is loaded and linked.*cannot run it yet")
add_test(NAME program_refuses_unsupported_title
    COMMAND ${CMAKE_COMMAND} -E env VANTOR_USER_DIR=${CMAKE_CURRENT_BINARY_DIR}/program_user
            $<TARGET_FILE:VantorEmberlin> --game ${VANTOR_FIXTURES_DIR}/homebrew/quake)
set_tests_properties(program_refuses_unsupported_title PROPERTIES
    LABELS "integration;guestwindow"
    PASS_REGULAR_EXPRESSION "title ID \"BREW01996\" is not one this program supports")

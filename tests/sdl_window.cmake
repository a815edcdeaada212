vantor_add_test(NAME sdl_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdl_window/window_test.cpp
            $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_sdl_window vantor_mouse
    LABELS unit tsan)
vantor_add_test(NAME input_test_script_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/input/test_script_test.cpp
    LIBS vantor_input
    LABELS unit)
vantor_add_test(NAME message_box_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdl_window/message_box_test.cpp
    LIBS vantor_sdl_window
    LABELS unit)
vantor_add_test(NAME window_title_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdl_window/window_title_test.cpp
    LIBS vantor_sdl_window
    LABELS unit)
vantor_add_test(NAME window_title_xvfb_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdl_window/window_title_xvfb_test.cpp
    LIBS vantor_sdl_window vantor_pipeline_cache
    LABELS integration guestwindow)
vantor_add_test(NAME input_controller_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/input/controller_test.cpp
    LIBS vantor_input
    LABELS unit)
vantor_add_test(NAME input_bindings_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/input/bindings_test.cpp
    LIBS vantor_input
    LABELS unit)
vantor_add_test(NAME input_evaluation_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/input/evaluation_test.cpp
    LIBS vantor_input
    LABELS unit)
vantor_add_test(NAME input_config_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/input/input_config_test.cpp
    LIBS vantor_input
    LABELS unit)
# The developer-keys switch is read once per process: its "on" case runs in a process of its own.
add_test(NAME input_config_test.dev_keys_on
    COMMAND input_config_test --gtest_filter=DevKeys.*
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(input_config_test.dev_keys_on PROPERTIES LABELS unit
    ENVIRONMENT "VANTOR_DEV_KEYS=1;VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
vantor_add_test(NAME input_mouse_modes_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/input/mouse_modes_test.cpp
    LIBS vantor_input
    LABELS unit)

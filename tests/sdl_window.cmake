vantor_add_test(NAME sdl_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdl_window/window_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/common/throw_scope.cpp
    LIBS vantor_sdl_window
    LABELS unit tsan)
vantor_add_test(NAME input_test_script_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/input/test_script_test.cpp
    LIBS vantor_input
    LABELS unit)
vantor_add_test(NAME window_title_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdl_window/window_title_test.cpp
    LIBS vantor_sdl_window
    LABELS unit)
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

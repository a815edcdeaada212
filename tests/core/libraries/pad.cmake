# The pad library's entries against NIDs computed by Python's hashlib at build time.
set(pad_expected_nids ${CMAKE_CURRENT_BINARY_DIR}/pad_expected_nids/pad_expected_nids.h)
add_custom_command(OUTPUT ${pad_expected_nids}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/pad_expected_nids
    COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/pad/pad_exports.inc ${pad_expected_nids}
            libScePad
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/pad/pad_exports.inc
    COMMENT "Computing the pad library's NIDs")
vantor_add_test(NAME pad_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pad/pad_test.cpp ${pad_expected_nids}
    LIBS vantor_pad
    LABELS unit)
target_include_directories(pad_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pad_expected_nids)

set(mouse_expected_nids ${CMAKE_CURRENT_BINARY_DIR}/mouse_expected_nids/mouse_expected_nids.h)
add_custom_command(OUTPUT ${mouse_expected_nids}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/mouse_expected_nids
    COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/mouse/mouse_exports.inc
            ${mouse_expected_nids} libSceMouse
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/mouse/mouse_exports.inc
    COMMENT "Computing the mouse library's NIDs")
vantor_add_test(NAME mouse_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mouse/mouse_test.cpp ${mouse_expected_nids}
    LIBS vantor_mouse
    LABELS unit)
target_include_directories(mouse_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/mouse_expected_nids)

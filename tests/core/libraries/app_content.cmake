set(app_content_nids ${CMAKE_CURRENT_BINARY_DIR}/app_content_expected_nids/app_content_expected_nids.h)
add_custom_command(OUTPUT ${app_content_nids}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/app_content_expected_nids
    COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/app_content/app_content_exports.inc
            ${app_content_nids}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/app_content/app_content_exports.inc
    COMMENT "Computing the add-on content library's NIDs")
vantor_add_test(NAME app_content_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_content/app_content_test.cpp ${app_content_nids}
    LIBS vantor_app_content
    LABELS unit)
target_include_directories(app_content_test PRIVATE
                           ${CMAKE_CURRENT_BINARY_DIR}/app_content_expected_nids)
target_compile_definitions(app_content_test PRIVATE
    VANTOR_PYTHON="${VANTOR_PYTHON}"
    VANTOR_SFO_PY="${PROJECT_SOURCE_DIR}/tests/support/sfo.py")

# The save-data library against real folders on a temporary user root; its registration
# against NIDs computed by Python at build time; param.sfo files checked by tests/support/sfo.py
# and the directory search by a Python oracle.
set(save_data_expected_nids
    ${CMAKE_CURRENT_BINARY_DIR}/save_data_expected_nids/save_data_expected_nids.h)
add_custom_command(OUTPUT ${save_data_expected_nids}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/save_data_expected_nids
    COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/save_data/savedata_exports.inc
            ${save_data_expected_nids} libSceSaveData
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/save_data/savedata_exports.inc
    COMMENT "Computing the save-data library's NIDs")
vantor_add_test(NAME save_data_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_data/save_data_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/save_data/save_backup_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/save_data/save_mount_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/save_data/save_param_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/save_data/save_search_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/save_data/save_memory_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/save_data/save_crash_test.cpp
            ${save_data_expected_nids}
    LIBS vantor_save_data vantor_test_support
    LABELS unit tsan)
target_include_directories(save_data_test PRIVATE
                           ${CMAKE_CURRENT_BINARY_DIR}/save_data_expected_nids)
target_compile_definitions(save_data_test PRIVATE
    VANTOR_PYTHON="${VANTOR_PYTHON}"
    VANTOR_SFO_PY="${PROJECT_SOURCE_DIR}/tests/support/sfo.py"
    VANTOR_SEARCH_ORACLE_PY="${CMAKE_CURRENT_LIST_DIR}/save_data/search_oracle.py")

# The save and load dialog drawn headless over slot folders on a temporary user root.
set(save_data_dialog_expected_nids
    ${CMAKE_CURRENT_BINARY_DIR}/save_data_expected_nids/save_data_dialog_expected_nids.h)
add_custom_command(OUTPUT ${save_data_dialog_expected_nids}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/save_data_expected_nids
    COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/save_data/dialog/savedatadialog.cpp
            ${save_data_dialog_expected_nids}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/save_data/dialog/savedatadialog.cpp
    COMMENT "Computing the save-data dialog's NIDs")
vantor_add_test(NAME save_dialog_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_data/save_data_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/save_data/save_dialog_test.cpp
            ${save_data_dialog_expected_nids}
    LIBS vantor_save_data vantor_test_support vantor_test_imgui
    LABELS unit)
target_include_directories(save_dialog_test PRIVATE
                           ${CMAKE_CURRENT_BINARY_DIR}/save_data_expected_nids
                           ${CMAKE_CURRENT_LIST_DIR}/save_data)
target_compile_definitions(save_dialog_test PRIVATE
    VANTOR_PYTHON="${VANTOR_PYTHON}"
    VANTOR_SFO_PY="${PROJECT_SOURCE_DIR}/tests/support/sfo.py")

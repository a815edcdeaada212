# The online-services libraries, with their families' NIDs computed by Python's hashlib at
# build time.
set(np_nids_dir ${CMAKE_CURRENT_BINARY_DIR}/np_expected_nids)
foreach(family np_common np_manager np_trophy)
    set(rows ${PROJECT_SOURCE_DIR}/src/core/libraries/np/${family}_exports.inc)
    add_custom_command(OUTPUT ${np_nids_dir}/${family}_expected_nids.h
        COMMAND ${CMAKE_COMMAND} -E make_directory ${np_nids_dir}
        COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py ${rows}
                ${np_nids_dir}/${family}_expected_nids.h libSceNpTrophy
        DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py ${rows}
        COMMENT "Computing the ${family} family's NIDs")
endforeach()

# The common library on guest threads (the kernel's real primitives).
vantor_add_test(NAME np_common_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/np/np_common_test.cpp
            ${np_nids_dir}/np_common_expected_nids.h
    LIBS vantor_np
    LABELS integration guestwindow tsan)
target_include_directories(np_common_test PRIVATE ${np_nids_dir})

# The manager: delivery, tables, queries, requests, and a login through the real user service.
vantor_add_test(NAME np_manager_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/np/np_manager_test.cpp
            ${np_nids_dir}/np_manager_expected_nids.h
    LIBS vantor_np vantor_systemservice
    LABELS unit)
target_include_directories(np_manager_test PRIVATE ${np_nids_dir})

# The trophy library's contexts, handles and registration.
vantor_add_test(NAME np_trophy_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy_test.cpp
            ${np_nids_dir}/np_trophy_expected_nids.h
    LIBS vantor_np
    LABELS unit)
target_include_directories(np_trophy_test PRIVATE ${np_nids_dir})

# The trophy queries, unlocks and notice on sets made the real way (packs unpacked by the
# start-up's extraction), checked against Python's ElementTree.
vantor_add_test(NAME np_trophy_files_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/np/trophy_set_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy_query_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/np/np_trophy_unlock_test.cpp
    LIBS vantor_np vantor_emulator vantor_test_trophy
    LABELS unit tsan)
target_compile_definitions(np_trophy_files_test PRIVATE
    VANTOR_PYTHON="${VANTOR_PYTHON}"
    VANTOR_TROPHY_ORACLE_PY="${CMAKE_CURRENT_LIST_DIR}/np/trophy_oracle.py"
    VANTOR_TROPHY_DIFF_PY="${CMAKE_CURRENT_LIST_DIR}/np/trophy_diff.py")

# The trophy notice, headless, and its sound through SDL's disk audio driver (lame and mpg123
# make and decode the reference MP3).
vantor_add_test(NAME np_trophy_notice_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/np/trophy_notice_test.cpp
    LIBS vantor_np vantor_test_imgui vantor_test_trophy
    LABELS unit tsan)
target_compile_definitions(np_trophy_notice_test PRIVATE
    VANTOR_PYTHON="${VANTOR_PYTHON}"
    VANTOR_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/src/resources"
    VANTOR_NOTICE_SOUND_PY="${CMAKE_CURRENT_LIST_DIR}/np/notice_sound_check.py")

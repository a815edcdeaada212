# The system services, with their families' NIDs computed by Python's hashlib at build time.
set(system_nids_dir ${CMAKE_CURRENT_BINARY_DIR}/system_expected_nids)
foreach(family systemservice userservice game_live_streaming/gamelivestreaming)
    get_filename_component(folder ${family} DIRECTORY)
    get_filename_component(family ${family} NAME)
    if(NOT folder)
        set(folder system)
    endif()
    set(rows ${PROJECT_SOURCE_DIR}/src/core/libraries/${folder}/${family}_exports.inc)
    add_custom_command(OUTPUT ${system_nids_dir}/${family}_expected_nids.h
        COMMAND ${CMAKE_COMMAND} -E make_directory ${system_nids_dir}
        COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py ${rows}
                ${system_nids_dir}/${family}_expected_nids.h
        DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py ${rows}
        COMMENT "Computing the ${family} family's NIDs")
endforeach()

vantor_add_test(NAME system_service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/system_service_test.cpp
            ${system_nids_dir}/systemservice_expected_nids.h
    LIBS vantor_systemservice
    LABELS unit)
target_include_directories(system_service_test PRIVATE ${system_nids_dir})

vantor_add_test(NAME user_service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/user_service_test.cpp
            ${system_nids_dir}/userservice_expected_nids.h
    LIBS vantor_systemservice
    LABELS unit)
target_include_directories(user_service_test PRIVATE ${system_nids_dir})

vantor_add_test(NAME msg_dialog_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/msg_dialog_test.cpp
    LIBS vantor_dialogs vantor_test_imgui
    LABELS unit tsan)

vantor_add_test(NAME live_streaming_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/live_streaming_test.cpp
            ${system_nids_dir}/gamelivestreaming_expected_nids.h
    LIBS vantor_gamelivestreaming
    LABELS unit)
target_include_directories(live_streaming_test PRIVATE ${system_nids_dir})

vantor_add_test(NAME error_dialog_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/error_dialog_test.cpp
    LIBS vantor_dialogs vantor_test_imgui
    LABELS unit)

vantor_add_test(NAME core_settings_tests WHOLE_COST 60
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/settings/settings_model_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings/settings_load_save_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings/settings_override_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings/settings_migration_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/settings/user_settings_test.cpp
    LIBS vantor_settings
    LABELS unit)

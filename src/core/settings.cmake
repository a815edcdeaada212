# vantor_settings: the emulator settings (config.json, per-game files, legacy migration),
# users.json with the user manager, and the user-service event queue they post to.
add_library(vantor_settings STATIC
    ${CMAKE_CURRENT_LIST_DIR}/emulator_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emulator_settings_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emulator_settings_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emulator_settings_toml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/user_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/user_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libraries/system/userservice.cpp
)
target_link_libraries(vantor_settings PUBLIC vantor_common nlohmann_json::nlohmann_json
                      PRIVATE toml11::toml11)
# The revision goes to its one reader only, so a new commit rebuilds one file, not the tree.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/emulator_settings.cpp PROPERTIES
                            COMPILE_DEFINITIONS "VANTOR_REVISION=\"${VANTOR_REVISION}\"")

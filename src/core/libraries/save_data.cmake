# vantor_save_data: the save-data library (slots, mounting, parameters, search, save memory,
# backups on their worker thread) and the save and load dialog.
add_library(vantor_save_data STATIC
    ${CMAKE_CURRENT_LIST_DIR}/save_data/save_backup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/save_data/save_instance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/save_data/save_memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/save_data/savedata.cpp
    ${CMAKE_CURRENT_LIST_DIR}/save_data/savedata_backup_calls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/save_data/savedata_param.cpp
    ${CMAKE_CURRENT_LIST_DIR}/save_data/savedata_search.cpp
    ${CMAKE_CURRENT_LIST_DIR}/save_data/dialog/savedatadialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/save_data/dialog/savedatadialog_ui.cpp
)
target_link_libraries(vantor_save_data PUBLIC vantor_loader vantor_file_sys vantor_memory
                      vantor_settings vantor_dialogs vantor_common)

# vantor_app_content: add-on content (the scan, the mounts, the user-defined parameters).
add_library(vantor_app_content STATIC ${CMAKE_CURRENT_LIST_DIR}/app_content/app_content.cpp)
target_link_libraries(vantor_app_content PUBLIC vantor_systemservice vantor_file_sys
                      vantor_settings vantor_loader vantor_memory vantor_common)

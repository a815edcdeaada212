# vantor_playgo: PlayGo, the game always fully installed.
add_library(vantor_playgo STATIC ${CMAKE_CURRENT_LIST_DIR}/playgo/playgo.cpp)
target_link_libraries(vantor_playgo PUBLIC vantor_systemservice vantor_file_sys vantor_loader
                      vantor_memory vantor_common)

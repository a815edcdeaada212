# vantor_gamelivestreaming: live streaming and the disc map, answered with fixed results.
add_library(vantor_gamelivestreaming STATIC
            ${CMAKE_CURRENT_LIST_DIR}/game_live_streaming/gamelivestreaming.cpp)
target_link_libraries(vantor_gamelivestreaming PUBLIC vantor_loader vantor_memory vantor_common)

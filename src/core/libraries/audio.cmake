# vantor_audioout: the audio-output library (ports, their output threads) and its SDL and OpenAL
# back ends.
add_library(vantor_audioout STATIC
    ${CMAKE_CURRENT_LIST_DIR}/audio/audio_converters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio/audioout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio/openal_audio_out.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio/openal_converters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio/openal_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio/sdl_audio_out.cpp
)
target_link_libraries(vantor_audioout PUBLIC vantor_kernel vantor_loader vantor_memory
                      vantor_settings vantor_common SDL2::SDL2 PkgConfig::OPENAL)

# vantor_audioin: the audio-input library and its SDL back end.
add_library(vantor_audioin STATIC
    ${CMAKE_CURRENT_LIST_DIR}/audio/audioin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio/sdl_audio_in.cpp
)
target_link_libraries(vantor_audioin PUBLIC vantor_loader vantor_memory vantor_settings
                      vantor_common SDL2::SDL2)

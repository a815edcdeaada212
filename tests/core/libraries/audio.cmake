# The audio-output library on the recording back end. Port threads are emulated kernel threads,
# whose stacks live in the guest address window.
vantor_add_test(NAME audioout_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio/audioout_test.cpp
    LIBS vantor_audioout
    LABELS integration guestwindow)

# The SDL back end on SDL's disk driver against sox's own conversions, and the converters.
vantor_add_test(NAME sdl_audio_out_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio/sdl_audio_out_test.cpp
    LIBS vantor_audioout
    LABELS unit)

# The audio-input library on SDL's disk driver, reading a file that sox made.
vantor_add_test(NAME audioin_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio/audioin_test.cpp
    LIBS vantor_audioin
    LABELS unit)

# The OpenAL back end's sample converters.
vantor_add_test(NAME openal_converters_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio/openal_converters_test.cpp
    LIBS vantor_audioout
    LABELS unit)

# The OpenAL device manager and back end on OpenAL's wave-file output.
vantor_add_test(NAME openal_audio_out_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio/openal_audio_out_test.cpp
    LIBS vantor_audioout
    LABELS unit)

# The fallback to SDL when no OpenAL device opens, in a process of its own (OpenAL without a
# driver, SDL's disk writer). Port threads are emulated kernel threads.
vantor_add_test(NAME audioout_fallback_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio/audioout_fallback_test.cpp
    LIBS vantor_audioout
    LABELS integration guestwindow)

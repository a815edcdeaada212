# The audio-output library on the recording back end. Port threads are emulated kernel threads,
# whose stacks live in the guest address window.
vantor_add_test(NAME audioout_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio/audioout_test.cpp
    LIBS vantor_audioout
    LABELS integration guestwindow)

# The video-decoder libraries: the NV12 copy and conversion on frames made in the tests, and
# the three libraries on streams the ffmpeg command line makes at test time.
vantor_add_test(NAME videodec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/videodec/nv12_frame_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec2_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/vdecsw_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec_fuzz_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/video_streams.cpp
    LIBS vantor_videodec
    LABELS unit)

# Four software decoders on their own game threads (also run under ThreadSanitizer).
vantor_add_test(NAME vdecsw_threads_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/videodec/vdecsw_threads_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/video_streams.cpp
    LIBS vantor_videodec
    LABELS unit tsan)

# The video-decoder libraries: the NV12 copy and conversion on frames made in the tests, and
# the three libraries on streams the ffmpeg command line makes at test time.
vantor_add_test(NAME videodec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/videodec/nv12_frame_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec2_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/video_streams.cpp
    LIBS vantor_videodec
    LABELS unit)

# The libraries' entries are checked against NIDs computed by Python's hashlib at build time.
set(videodec_nid_dir ${CMAKE_CURRENT_BINARY_DIR}/videodec_expected_nids)
set(videodec_nid_headers)
foreach(pair vdecsw:libSceVdecsw videodec2:libSceVideodec2 videodec:libSceVideodec)
    string(REPLACE ":" ";" parts ${pair})
    list(GET parts 0 name)
    list(GET parts 1 library)
    set(header ${videodec_nid_dir}/${name}_expected_nids.h)
    set(rows ${PROJECT_SOURCE_DIR}/src/core/libraries/videodec/${name}_exports.inc)
    add_custom_command(OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${videodec_nid_dir}
        COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
                ${rows} ${header} ${library}
        DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py ${rows}
        COMMENT "Computing the ${library} NIDs")
    list(APPEND videodec_nid_headers ${header})
endforeach()

# The video-decoder libraries: the NV12 copy and conversion on frames made in the tests, and
# the three libraries on streams the ffmpeg command line makes at test time.
vantor_add_test(NAME videodec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/videodec/nv12_frame_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec2_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec_fuzz_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec_registration_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/video_streams.cpp ${videodec_nid_headers}
    LIBS vantor_videodec vantor_loader
    LABELS unit)
target_include_directories(videodec_test PRIVATE ${videodec_nid_dir})

# The software decoder's worker, syncs, reset and deletion, and four decoders on their own game
# threads (also run under ThreadSanitizer).
vantor_add_test(NAME vdecsw_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/videodec/vdecsw_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/vdecsw_threads_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/videodec/video_streams.cpp
    LIBS vantor_videodec
    LABELS unit tsan)

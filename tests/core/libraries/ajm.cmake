# The audio-decoder library: batch buffers, instances with a fake codec, MP3 and AAC decoding
# against reference decoders on streams made at test time, ATRAC9 on a fake superframe decoder
# and FFmpeg's, and the contexts' state machine.
vantor_add_test(NAME ajm_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_batch_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_instance_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_mp3_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_aac_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_at9_test.cpp
    LIBS vantor_ajm
    LABELS unit)

# The contexts' worker threads, waits and cancels (also run under ThreadSanitizer).
vantor_add_test(NAME ajm_context_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_context_test.cpp
    LIBS vantor_ajm
    LABELS unit tsan)

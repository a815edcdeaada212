# vantor_videodec: the three video-decoder libraries (the software one with a worker thread
# per decoder, the two synchronous ones) and the NV12 picture copy they share, on FFmpeg.
add_library(vantor_videodec STATIC
    ${CMAKE_CURRENT_LIST_DIR}/videodec/decoder_common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videodec/nv12_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videodec/sync_decoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videodec/vdecsw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videodec/vdecsw_decoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/videodec/videodec2.cpp
)
target_link_libraries(vantor_videodec PUBLIC vantor_kernel vantor_memory vantor_common
                      PkgConfig::LIBAV PkgConfig::SWSCALE)

# vantor_ajm: the audio-decoder library (contexts, batches, instances) and its MP3, AAC and
# ATRAC9 decoders on FFmpeg.
add_library(vantor_ajm STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_aac.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_at9.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_batch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_instance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ajm/ajm_mp3.cpp
)
target_link_libraries(vantor_ajm PUBLIC vantor_kernel vantor_memory vantor_common
                      PkgConfig::LIBAV Boost::headers)

# The audio decoder: MP3 and AAC jobs against bare libavcodec loops, a 64-job batch's round trip.
if(TARGET vantor_ajm)
    add_executable(audio_bench ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp)
    target_include_directories(audio_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(audio_bench PRIVATE vantor_ajm benchmark::benchmark)
endif()

# Audio output: converters against SDL's conversion, copies against memcpy, port-thread jitter
# against a bare clock_nanosleep loop.
if(TARGET vantor_audioout)
    add_executable(audio_out_bench ${CMAKE_CURRENT_LIST_DIR}/audio_out_bench.cpp)
    target_include_directories(audio_out_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(audio_out_bench PRIVATE vantor_audioout benchmark::benchmark)
endif()

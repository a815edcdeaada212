# The audio decoder: MP3 and AAC jobs against bare libavcodec loops, a 64-job batch's round trip.
if(TARGET vantor_ajm)
    add_executable(audio_bench ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp)
    target_include_directories(audio_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(audio_bench PRIVATE vantor_ajm benchmark::benchmark)
endif()

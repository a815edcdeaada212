# The video decoders: the software decoder against bare libavcodec loops, the NV12 copy against
# memcpy and the NV12 conversion against sws_scale alone.
if(TARGET vantor_videodec)
    add_executable(video_bench ${CMAKE_CURRENT_LIST_DIR}/video_bench.cpp)
    target_include_directories(video_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(video_bench PRIVATE vantor_videodec benchmark::benchmark)
endif()

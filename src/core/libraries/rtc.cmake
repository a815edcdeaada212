# vantor_rtc: the real-time clock library (ticks, records, conversions, texts).
add_library(vantor_rtc STATIC ${CMAKE_CURRENT_LIST_DIR}/rtc/rtc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/rtc/rtc_text.cpp)
target_link_libraries(vantor_rtc PUBLIC vantor_kernel vantor_loader vantor_memory vantor_common)

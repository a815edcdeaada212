# The frame profiler: counters, zones, frame-time reports and the CPU text.
vantor_add_test(NAME common_perf_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/perf_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/perf_report_test.cpp
    LIBS vantor_common
    LABELS unit tsan)

# Not under ThreadSanitizer: it holds signals back until the target calls into it, which a
# spinning thread never does.
vantor_add_test(NAME common_sampler_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampler_test.cpp
    LIBS vantor_common
    LABELS unit)

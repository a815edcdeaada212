# Video-out library tests: the port, flips and the vertical-blank thread on real event queues.
vantor_add_test(NAME videoout_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/videoout/videoout_test.cpp
    LIBS vantor_videoout vantor_test_support
    LABELS unit)

# Graphics-driver submission over the command processor and the video-out port.
vantor_add_test(NAME gnmdriver_submit_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/submit_test.cpp
    LIBS vantor_gnmdriver vantor_test_gpu vantor_test_support
    LABELS unit)

# Graphics-driver initial state and default-state blocks, checked word by word and on the
# command processor.
vantor_add_test(NAME gnmdriver_state_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/default_state_test.cpp
    LIBS vantor_gnmdriver vantor_test_gpu vantor_test_support
    LABELS unit)
target_include_directories(gnmdriver_state_test PRIVATE ${PROJECT_SOURCE_DIR})

# Graphics-driver command builders: their words, their refusals, and what the command
# processor makes of them.
vantor_add_test(NAME gnmdriver_builders_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/builders_test.cpp
    LIBS vantor_gnmdriver vantor_test_gpu vantor_test_support
    LABELS unit)
target_include_directories(gnmdriver_builders_test PRIVATE ${PROJECT_SOURCE_DIR})

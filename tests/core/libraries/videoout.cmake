# Video-out library tests: the port, flips and the vertical-blank thread on real event queues.
vantor_add_test(NAME videoout_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/videoout/videoout_test.cpp
    LIBS vantor_videoout vantor_test_support
    LABELS unit tsan)

# Graphics-driver submission over the command processor and the video-out port.
vantor_add_test(NAME gnmdriver_submit_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/submit_test.cpp
    LIBS vantor_gnmdriver vantor_test_gpu vantor_test_support
    LABELS unit tsan)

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

# The graphics driver's entries against NIDs computed by Python's hashlib at build time.
set(gnm_expected_nids ${CMAKE_CURRENT_BINARY_DIR}/gnm_expected_nids/gnm_expected_nids.h)
add_custom_command(OUTPUT ${gnm_expected_nids}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gnm_expected_nids
    COMMAND ${VANTOR_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/gnmdriver/gnmdriver_register.cpp
            ${gnm_expected_nids}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/expected_nids.py
            ${PROJECT_SOURCE_DIR}/src/core/libraries/gnmdriver/gnmdriver_register.cpp
    COMMENT "Computing the graphics driver's NIDs")
vantor_add_test(NAME gnmdriver_registration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/registration_test.cpp ${gnm_expected_nids}
    LIBS vantor_gnmdriver
    LABELS unit)
target_include_directories(gnmdriver_registration_test PRIVATE
    ${CMAKE_CURRENT_BINARY_DIR}/gnm_expected_nids)

# VANTOR_FRAMES_IN_FLIGHT values, one process each: value, limit, whether it is logged, and
# copy_gpu_buffers.
vantor_add_test(NAME gnmdriver_frames_in_flight_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/frames_in_flight_test.cpp
    LIBS vantor_gnmdriver
    LABELS unit)
foreach(case "one;1;1;1;0" "minus_one;-1;2;1;0" "seven;7;2;1;0" "text;abc;0;1;0"
             "copying;1;0;0;1" "blank_two;  +2x;2;1;0")
    list(GET case 0 name)
    list(GET case 1 value)
    list(GET case 2 limit)
    list(GET case 3 logged)
    list(GET case 4 copy)
    add_test(NAME gnmdriver_frames_in_flight_${name} COMMAND gnmdriver_frames_in_flight_test)
    set_tests_properties(gnmdriver_frames_in_flight_${name} PROPERTIES LABELS unit
        ENVIRONMENT "VANTOR_FRAMES_IN_FLIGHT=${value};VANTOR_TEST_WANT_LIMIT=${limit};VANTOR_TEST_WANT_LOG=${logged};VANTOR_TEST_COPY=${copy}")
endforeach()

# The embedded shaders' code against llvm-mc's encoding of their instructions.
find_program(VANTOR_LLVM_MC NAMES llvm-mc llvm-mc-14 PATHS /usr/lib/llvm-14/bin)
if(VANTOR_LLVM_MC)
    set(_embedded_dir ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/embedded)
    set(_embedded_header ${CMAKE_CURRENT_BINARY_DIR}/gnm_embedded/embedded_shaders_assembled.h)
    add_custom_command(OUTPUT ${_embedded_header}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gnm_embedded
        COMMAND ${VANTOR_PYTHON} ${_embedded_dir}/assemble.py ${VANTOR_LLVM_MC}
                ${_embedded_header} AssembledPixel0=${_embedded_dir}/pixel0.s
                AssembledPixel1=${_embedded_dir}/pixel1.s
                AssembledVertex0=${_embedded_dir}/vertex0.s
        DEPENDS ${_embedded_dir}/assemble.py ${_embedded_dir}/pixel0.s ${_embedded_dir}/pixel1.s
                ${_embedded_dir}/vertex0.s
        COMMENT "Assembling the embedded shaders with llvm-mc")
    vantor_add_test(NAME gnmdriver_embedded_shaders_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/embedded_shaders_test.cpp ${_embedded_header}
        LIBS vantor_gnmdriver
        LABELS unit)
    target_include_directories(gnmdriver_embedded_shaders_test PRIVATE
        ${CMAKE_CURRENT_BINARY_DIR}/gnm_embedded)
endif()

# A console executable that builds a frame with the builders and submits it with a flip, by
# NID, in the real guest address window.
if(COMMAND vantor_console_elf)
    vantor_console_elf(gnm_guest_draw_and_flip
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/guest/draw_and_flip.c
        IMPORTS sceGnmDrawInitDefaultHardwareState350@libSceGnmDriver
                sceGnmSetEmbeddedVsShader@libSceGnmDriver sceGnmSetEmbeddedPsShader@libSceGnmDriver
                sceGnmDrawIndexAuto@libSceGnmDriver
                sceGnmSubmitAndFlipCommandBuffers@libSceGnmDriver
                sceGnmSubmitDone@libSceGnmDriver sceTestRecord@libSceTest
        MODULE_NAME gnm_guest)
    vantor_add_test(NAME gnmdriver_guest_program_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/guest_program_test.cpp
        LIBS vantor_gnmdriver vantor_test_gpu
        LABELS integration guestwindow)
    add_dependencies(gnmdriver_guest_program_test gnm_guest_draw_and_flip)
    target_compile_definitions(gnmdriver_guest_program_test PRIVATE
        GNM_GUEST_PROGRAM="${gnm_guest_draw_and_flip_PATH}")
endif()

# The clock library against Python's datetime, zipfile and email.utils, computed at build time.
set(rtc_reference ${CMAKE_CURRENT_BINARY_DIR}/rtc_reference/rtc_reference.h)
add_custom_command(OUTPUT ${rtc_reference}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/rtc_reference
    COMMAND ${VANTOR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/rtc/rtc_reference.py ${rtc_reference}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/rtc/rtc_reference.py
    COMMENT "Computing the clock library's reference values")
vantor_add_test(NAME rtc_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc/rtc_test.cpp ${rtc_reference}
    LIBS vantor_rtc
    LABELS unit)
target_include_directories(rtc_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/rtc_reference)

vantor_add_test(NAME sysmodule_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysmodule/sysmodule_test.cpp
    LIBS vantor_sysmodule
    LABELS unit)

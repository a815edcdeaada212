vantor_add_test(NAME playgo_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/playgo/playgo_test.cpp
    LIBS vantor_playgo
    LABELS unit)

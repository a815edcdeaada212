# Loader and linker tests.
vantor_add_test(NAME loader_nid_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/nid_test.cpp
    LIBS vantor_loader
    LABELS unit)

vantor_add_test(NAME loader_elf_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/elf_test.cpp
    LIBS vantor_loader
    LABELS unit)

vantor_add_test(NAME loader_linker_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/linker_test.cpp
    LIBS vantor_loader
    LABELS unit)

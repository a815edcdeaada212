# vantor_sysmodule: the system-module library (the module table, its loader and the preloading).
add_library(vantor_sysmodule STATIC ${CMAKE_CURRENT_LIST_DIR}/sysmodule/sysmodule.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sysmodule/sysmodule_internal.cpp)
target_link_libraries(vantor_sysmodule PUBLIC vantor_rtc vantor_kernel vantor_loader vantor_memory
                      vantor_settings vantor_common)

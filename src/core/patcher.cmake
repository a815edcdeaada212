# Signal dispatch, guest code patching, the memory patcher and the hang watch. They belong to
# the loader's library; until that library takes this file in, they build as vantor_patcher.
set(VANTOR_PATCHER_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/code_patcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/code_patcher_x64.S
    ${CMAKE_CURRENT_LIST_DIR}/hang_watch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../common/memory_patcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../common/host/backtrace.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../common/host/signals_code.cpp
)
if(TARGET vantor_loader)
    set(VANTOR_PATCHER_TARGET vantor_loader)
    target_sources(vantor_loader PRIVATE ${VANTOR_PATCHER_SOURCES})
else()
    set(VANTOR_PATCHER_TARGET vantor_patcher)
    add_library(vantor_patcher STATIC ${VANTOR_PATCHER_SOURCES})
endif()
target_link_libraries(${VANTOR_PATCHER_TARGET} PUBLIC vantor_common pugixml::pugixml
                      nlohmann_json::nlohmann_json Zydis::Zydis)
set_property(GLOBAL PROPERTY VANTOR_PATCHER_TARGET ${VANTOR_PATCHER_TARGET})

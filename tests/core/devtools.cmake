# The developer overlay, drawn through a recording canvas and in a headless ImGui context (the
# cutscene skip's prompt in pixels).
vantor_add_test(NAME core_devtools_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/devtools_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cutscene_prompt_pixels_test.cpp
    LIBS vantor_devtools vantor_test_imgui
    LABELS unit)

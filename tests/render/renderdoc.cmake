# Frame capture: a fake RenderDoc library built here records the interface calls.
add_library(fake_renderdoc SHARED ${PROJECT_SOURCE_DIR}/tests/support/fake_renderdoc.cpp)
set_target_properties(fake_renderdoc PROPERTIES CXX_VISIBILITY_PRESET hidden)
vantor_add_test(NAME render_renderdoc_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderdoc_test.cpp
    LIBS vantor_frame_trace
    LABELS unit tsan)
add_dependencies(render_renderdoc_tests fake_renderdoc)
target_compile_definitions(render_renderdoc_tests PRIVATE
    FAKE_RENDERDOC_PATH="$<TARGET_FILE:fake_renderdoc>")

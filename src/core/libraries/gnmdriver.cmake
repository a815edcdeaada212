# vantor_gnmdriver: the graphics-driver library (command-buffer submission and flips).
add_library(vantor_gnmdriver STATIC ${CMAKE_CURRENT_LIST_DIR}/gnmdriver/gnmdriver.cpp)
target_link_libraries(vantor_gnmdriver PUBLIC vantor_videoout vantor_amdgpu)

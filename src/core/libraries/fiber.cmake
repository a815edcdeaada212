# vantor_fiber: the fiber library, with its register switches in assembly.
add_library(vantor_fiber STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fiber/fiber.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fiber/fiber_context.S
)
target_link_libraries(vantor_fiber PUBLIC vantor_kernel)

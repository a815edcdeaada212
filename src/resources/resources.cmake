# The pictures and the sound built into the program (our own stand-ins, drawn by
# make_stand_ins.py), in the order the resource folder lists them.
include(${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake)
vantor_embed_resources(
    TARGET vantor_common
    OUTPUT ${PROJECT_BINARY_DIR}/src/resources/embedded_data.cpp
    BASE ${PROJECT_SOURCE_DIR}
    FILES
        ${CMAKE_CURRENT_LIST_DIR}/bronze.png
        ${CMAKE_CURRENT_LIST_DIR}/gold.png
        ${CMAKE_CURRENT_LIST_DIR}/platinum.png
        ${CMAKE_CURRENT_LIST_DIR}/vantor.png
        ${CMAKE_CURRENT_LIST_DIR}/silver.png
        ${CMAKE_CURRENT_LIST_DIR}/trophy.wav
)
target_sources(vantor_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/resources.cpp)

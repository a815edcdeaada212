# The layering the build holds to. Checked at every configure, so a normal build fails as soon
# as an arrow that was straightened comes back: a library whose link closure reaches one it
# must stay apart from, or a shader translator source that includes a core header.

# Every target the given one links, directly or through others (imported targets are not
# followed).
function(vantor_link_closure target out)
    set(seen "")
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue current)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" current "${current}")
        if(NOT TARGET "${current}")
            continue()
        endif()
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
            set(current ${aliased})
        endif()
        if(current IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${current})
        get_target_property(imported ${current} IMPORTED)
        if(imported)
            continue()
        endif()
        get_target_property(links ${current} LINK_LIBRARIES)
        get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
        foreach(link IN LISTS links interface_links)
            if(link AND NOT link MATCHES "-NOTFOUND$")
                list(APPEND queue "${link}")
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configure when target links any of the libraries after it.
function(vantor_forbid_links target)
    vantor_link_closure(${target} closure)
    foreach(forbidden ${ARGN})
        if(forbidden IN_LIST closure)
            message(FATAL_ERROR "Layering: ${target} links ${forbidden}, which it must not")
        endif()
    endforeach()
endfunction()

# Fails the configure when target links a library defined under folder.
function(vantor_forbid_links_into target folder)
    vantor_link_closure(${target} closure)
    foreach(linked ${closure})
        get_target_property(linked_dir ${linked} SOURCE_DIR)
        cmake_path(IS_PREFIX folder "${linked_dir}" NORMALIZE inside)
        if(inside)
            file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${linked_dir})
            message(FATAL_ERROR "Layering: ${target} links ${linked} of ${shown}, which it must not")
        endif()
    endforeach()
endfunction()

# Fails the configure when one of the files (a list variable's name) includes a header whose
# path starts with one of the prefixes.
function(vantor_forbid_includes_in files_var)
    foreach(source ${${files_var}})
        file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line ${includes})
            foreach(prefix ${ARGN})
                if(line MATCHES "\"${prefix}")
                    file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
                    message(FATAL_ERROR "Layering: ${shown} includes a ${prefix} header: ${line}")
                endif()
            endforeach()
        endforeach()
    endforeach()
endfunction()

# Fails the configure when a source under folder includes a header under one of the prefixes.
function(vantor_forbid_includes folder)
    file(GLOB_RECURSE sources ${folder}/*.cpp ${folder}/*.h ${folder}/*.inc)
    vantor_forbid_includes_in(sources ${ARGN})
endfunction()

# The sources of a target, each with its header of the same name where there is one, as
# absolute paths.
function(vantor_target_files target out)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(files "")
    foreach(source ${sources})
        if(NOT IS_ABSOLUTE "${source}")
            set(source "${source_dir}/${source}")
        endif()
        get_filename_component(source "${source}" ABSOLUTE)
        list(APPEND files "${source}")
        string(REGEX REPLACE "\\.cpp$" ".h" header "${source}")
        if(NOT header STREQUAL source AND EXISTS "${header}")
            list(APPEND files "${header}")
        endif()
    endforeach()
    set(${out} ${files} PARENT_SCOPE)
endfunction()

# Fails the configure when a source of target lies outside folder (a library builds the files of
# its own folder).
function(vantor_sources_within target folder)
    vantor_target_files(${target} files)
    foreach(file ${files})
        cmake_path(IS_PREFIX folder "${file}" NORMALIZE inside)
        if(NOT inside)
            file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
            message(FATAL_ERROR "Layering: ${target} builds ${shown}, outside its folder")
        endif()
    endforeach()
endfunction()

# Fails the configure when a source of target (or its header) includes a header whose path
# starts with one of the prefixes.
function(vantor_forbid_target_includes target)
    vantor_target_files(${target} files)
    vantor_forbid_includes_in(files ${ARGN})
endfunction()

# The shader translator takes its switches from its Profile and its fault handling from a seam:
# it includes and links nothing of the core, and of the GPU it links only the formats and the
# guest-memory interface (vantor_gpu_formats), not the command processor or the platform layer.
# The IR and the SPIR-V back end know nothing of the front end: the back end reads what the
# front end found from the shader's Info, and neither links the decoder or the translation.
vantor_forbid_includes(${PROJECT_SOURCE_DIR}/src/shader_translator "core/")
vantor_forbid_includes(${PROJECT_SOURCE_DIR}/src/shader_translator/ir "shader_translator/frontend/")
vantor_forbid_includes(${PROJECT_SOURCE_DIR}/src/shader_translator/backend
                       "shader_translator/frontend/")
foreach(below vantor_shader_ir vantor_shader_ir_passes vantor_shader_backend)
    vantor_forbid_links(${below} vantor_shader_translate vantor_shader_frontend)
endforeach()
foreach(translator vantor_shader_info vantor_shader_ir vantor_shader_ir_passes
        vantor_shader_backend vantor_shader_translate)
    vantor_forbid_links(${translator} vantor_settings vantor_loader vantor_patcher vantor_amdgpu
                        vantor_platform)
    vantor_forbid_links_into(${translator} ${PROJECT_SOURCE_DIR}/src/core)
endforeach()
# The GPU side reaches guest memory through AmdGpu::GuestMemory; the adapter over the memory
# manager (vantor_memory_gpu) belongs to the program's wiring, which also hands the Vulkan
# device what it needs of the address space.
vantor_forbid_links(vantor_amdgpu vantor_memory)
vantor_forbid_links(vantor_render_vulkan vantor_memory)

# The Vulkan device is the ground of the renderer: the buffers and images made on it and the
# runtime over them are libraries above it, each building the files of its own folder.
set(render_dir ${PROJECT_SOURCE_DIR}/src/render)
vantor_sources_within(vantor_render_vulkan ${render_dir}/vulkan)
vantor_sources_within(vantor_render_runtime ${render_dir}/vulkan)
vantor_sources_within(vantor_render_buffer ${render_dir}/buffer_cache)
vantor_sources_within(vantor_texture_image ${render_dir}/texture_cache)
vantor_forbid_links(vantor_render_vulkan vantor_render_buffer vantor_texture_image
                    vantor_render_runtime)
vantor_forbid_target_includes(vantor_render_vulkan "render/buffer_cache/" "render/texture_cache/"
                              "render/vulkan/vk_runtime.h" "render/vulkan/vk_staging_buffer_pool.h")
vantor_forbid_target_includes(vantor_render_buffer "render/texture_cache/"
                              "render/vulkan/vk_runtime.h" "render/vulkan/vk_staging_buffer_pool.h")
vantor_forbid_target_includes(vantor_texture_image "render/buffer_cache/"
                              "render/vulkan/vk_runtime.h" "render/vulkan/vk_staging_buffer_pool.h")

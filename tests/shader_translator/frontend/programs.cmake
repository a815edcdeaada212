# Small GCN programs for the control-flow, structuring and translation tests: assembly through
# llvm-mc, LLVM IR through llc, each cut down to its .text section.
include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/corpus.cmake)
find_program(VANTOR_LLC NAMES llc llc-14 PATHS /usr/lib/llvm-14/bin)
find_program(VANTOR_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 PATHS /usr/lib/llvm-14/bin)

set(GCN_PROGRAMS_DIR "" CACHE INTERNAL "")
if(VANTOR_LLVM_MC AND VANTOR_LLC AND VANTOR_LLVM_OBJCOPY)
    set(_dir ${PROJECT_BINARY_DIR}/gcn_programs)
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/programs/*.s
         ${CMAKE_CURRENT_LIST_DIR}/programs/*.ll)
    set(_outputs)
    foreach(_source IN LISTS _sources)
        get_filename_component(_name ${_source} NAME_WE)
        get_filename_component(_ext ${_source} EXT)
        if(_ext STREQUAL ".s")
            set(_compile ${VANTOR_LLVM_MC} -arch=amdgcn -mcpu=bonaire -filetype=obj)
        else()
            set(_compile ${VANTOR_LLC} -march=amdgcn -mcpu=bonaire -filetype=obj)
        endif()
        add_custom_command(
            OUTPUT ${_dir}/${_name}.bin
            COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
            COMMAND ${_compile} ${_source} -o ${_dir}/${_name}.o
            COMMAND ${VANTOR_LLVM_OBJCOPY} -O binary --only-section=.text ${_dir}/${_name}.o
                    ${_dir}/${_name}.bin
            DEPENDS ${_source}
            COMMENT "Building GCN test program ${_name}"
            VERBATIM
        )
        list(APPEND _outputs ${_dir}/${_name}.bin)
    endforeach()
    add_custom_target(gcn_programs DEPENDS ${_outputs})
    set(GCN_PROGRAMS_DIR ${_dir} CACHE INTERNAL "")
else()
    vantor_missing_for_tests("llvm-mc, llc or llvm-objcopy not found: the control-flow tests are not built")
endif()

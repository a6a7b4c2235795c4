# libFuzzer targets for every parser of outside bytes (tests/fuzz), built on the host
# with clang's fuzzer, address and undefined-behaviour sanitizers.
#
#   korvane_fuzz_variant(<target> [SANITIZE_ONLY])
#       <target>_fuzz: the same sources, include directories, definitions and options
#       as <target> (a host library), compiled once more for fuzzing and linked with the
#       _fuzz variants of its own libraries where those exist. Code under test gets the
#       fuzzer's coverage instrumentation; SANITIZE_ONLY (fakes, test support, zstd) only
#       the sanitizers, so that the fuzzer does not steer by their branches.
#   korvane_fuzz_targets(COMPONENT <name> LIBS ...)
#       One fuzz target per .cpp file of the calling directory, linked with LIBS, with
#       its seed and regression inputs in corpus/<stem>/ beside it. Each target gets two
#       tests: fuzz.<component>.<stem>.replay runs every corpus input once,
#       fuzz.<component>.<stem>.run fuzzes for KORVANE_FUZZ_CI_SECONDS seconds from the
#       corpus (new inputs go to a temporary directory, not into the tree).
#
# tests/fuzz/README.md describes the targets and the long runs.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(korvane_fuzz_default ON)
else()
    set(korvane_fuzz_default OFF)
endif()
option(KORVANE_FUZZ "Build the libFuzzer targets (needs clang)" ${korvane_fuzz_default})
set(KORVANE_FUZZ_CI_SECONDS 4 CACHE STRING "Seconds each fuzz target runs in the test command")

set(KORVANE_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
set(KORVANE_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link ${KORVANE_FUZZ_SANITIZERS})
set(KORVANE_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/tests/fuzz/targets.txt)
set_property(GLOBAL PROPERTY KORVANE_FUZZ_MANIFEST_LINES "")

# The fuzz variant of each linked library, inside generator expressions too.
function(korvane_fuzz_map_libraries out)
    set(mapped)
    foreach(item IN LISTS ARGN)
        string(REGEX MATCH "^(\\$<LINK_ONLY:)?([^>]+)(>)?$" _ "${item}")
        set(name "${CMAKE_MATCH_2}")
        if(name AND TARGET ${name}_fuzz)
            string(REPLACE "${name}" "${name}_fuzz" item "${item}")
        endif()
        list(APPEND mapped "${item}")
    endforeach()
    set(${out} "${mapped}" PARENT_SCOPE)
endfunction()

function(korvane_fuzz_variant target)
    cmake_parse_arguments(A "SANITIZE_ONLY" "" "" ${ARGN})
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    string(REPLACE "_LIBRARY" "" kind "${type}")
    set(variant ${target}_fuzz)
    set(absolute)
    foreach(src IN LISTS sources)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
        list(APPEND absolute ${path})
        # Options set on one source file (string.cpp's -fno-builtin) hold in its own
        # directory only: carry them over.
        get_source_file_property(options ${path} DIRECTORY ${dir} COMPILE_OPTIONS)
        if(options)
            set_source_files_properties(${path} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                        PROPERTIES COMPILE_OPTIONS "${options}")
        endif()
    endforeach()
    add_library(${variant} ${kind} EXCLUDE_FROM_ALL ${absolute})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_INCLUDE_DIRECTORIES
                     INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS
                     CXX_STANDARD)
        get_target_property(value ${target} ${property})
        if(value)
            set_property(TARGET ${variant} PROPERTY ${property} "${value}")
        endif()
    endforeach()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(value ${target} ${property})
        if(value)
            korvane_fuzz_map_libraries(value ${value})
            set_property(TARGET ${variant} PROPERTY ${property} "${value}")
        endif()
    endforeach()
    if(A_SANITIZE_ONLY)
        target_compile_options(${variant} PRIVATE ${KORVANE_FUZZ_SANITIZERS})
    else()
        target_compile_options(${variant} PRIVATE ${KORVANE_FUZZ_INSTRUMENT})
    endif()
endfunction()

function(korvane_fuzz_targets)
    cmake_parse_arguments(A "" "COMPONENT" "LIBS" ${ARGN})
    file(GLOB harnesses CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(harness IN LISTS harnesses)
        get_filename_component(stem ${harness} NAME_WE)
        set(name fuzz_${A_COMPONENT}_${stem})
        set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${stem})
        if(NOT IS_DIRECTORY ${corpus})
            message(FATAL_ERROR "fuzz target ${harness} has no corpus directory ${corpus}")
        endif()
        add_executable(${name} ${harness})
        target_link_libraries(${name} PRIVATE ${A_LIBS})
        target_compile_options(${name} PRIVATE ${KORVANE_FUZZ_INSTRUMENT})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        set(test fuzz.${A_COMPONENT}.${stem})
        add_test(NAME ${test}.replay
                 COMMAND ${Python3_EXECUTABLE} -B ${KORVANE_FUZZ_DRIVER} replay $<TARGET_FILE:${name}> ${corpus})
        add_test(NAME ${test}.run
                 COMMAND ${Python3_EXECUTABLE} -B ${KORVANE_FUZZ_DRIVER} run $<TARGET_FILE:${name}> ${corpus}
                         --seconds ${KORVANE_FUZZ_CI_SECONDS})
        set_tests_properties(${test}.replay ${test}.run PROPERTIES LABELS fuzz TIMEOUT 300)
        set_property(GLOBAL APPEND PROPERTY KORVANE_FUZZ_MANIFEST_LINES
                     "${A_COMPONENT}.${stem} $<TARGET_FILE:${name}> ${corpus}")
    endforeach()
endfunction()

# Called once, after every target: the list the long-run command reads.
function(korvane_fuzz_write_manifest)
    get_property(lines GLOBAL PROPERTY KORVANE_FUZZ_MANIFEST_LINES)
    list(JOIN lines "\n" text)
    file(GENERATE OUTPUT ${KORVANE_FUZZ_MANIFEST} CONTENT "${text}\n")
endfunction()

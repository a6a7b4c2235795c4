# Test registration helpers, usable from every directory.
include(GoogleTest)

set(KORVANE_QEMU_RIG ${CMAKE_SOURCE_DIR}/tests/qemu)

# A QEMU boot test: a Python script of the rig, run with the given arguments.
# Boots run in parallel; each lives in its own temporary directory.
function(korvane_qemu_test name script)
    add_test(NAME ${name}
             COMMAND ${Python3_EXECUTABLE} -B ${KORVANE_QEMU_RIG}/${script} ${ARGN})
    set_tests_properties(${name} PROPERTIES LABELS qemu TIMEOUT 900
                         ENVIRONMENT PYTHONPATH=${KORVANE_QEMU_RIG})
endfunction()

# A host unit-test executable (GoogleTest); each TEST becomes a ctest test.
#   korvane_unit_test(<name> SOURCES ... [LIBS ...])
function(korvane_unit_test name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit)
endfunction()

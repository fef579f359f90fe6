# The release: what the shipped program needs at run time. Sanitizer builds ship nothing,
# so they leave these out.
if(OSTREL_SANITIZE OR OSTREL_SANITIZE_THREAD)
    return()
endif()
find_program(OSTREL_SYSTEM_PYTHON3_PKG python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(OSTREL_TEST_DIST ${CMAKE_BINARY_DIR}/dist-test)
set(packaging_environment
    OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR}
    OSTREL_DIST=${OSTREL_TEST_DIST})

add_test(NAME runtime_needs
    COMMAND ${OSTREL_SYSTEM_PYTHON3_PKG} ${CMAKE_SOURCE_DIR}/tests/packaging/test_runtime_needs.py -v)
set_tests_properties(runtime_needs PROPERTIES LABELS "packaging" ENVIRONMENT "${packaging_environment}")

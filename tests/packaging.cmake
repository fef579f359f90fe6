# The release: what the shipped program needs at run time, the package and the portable
# download (made once per run by the fixture below), and both tried on a fresh Debian 12
# root (end to end; needs root and the Debian registry apt uses). Sanitizer builds ship
# nothing, so they leave these out.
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

add_test(NAME release_artifacts
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/package.sh ${CMAKE_BINARY_DIR} ${OSTREL_TEST_DIST})
set_tests_properties(release_artifacts PROPERTIES
    LABELS "packaging"
    FIXTURES_SETUP release_artifacts
    RESOURCE_LOCK release_artifacts)

add_test(NAME package_checks
    COMMAND ${OSTREL_SYSTEM_PYTHON3_PKG} ${CMAKE_SOURCE_DIR}/tests/packaging/test_package.py -v)
set_tests_properties(package_checks PROPERTIES
    LABELS "packaging"
    FIXTURES_REQUIRED release_artifacts
    RESOURCE_LOCK release_artifacts
    TIMEOUT 600
    ENVIRONMENT "${packaging_environment}")

# Not in a network namespace of its own like the other end-to-end tests: the roots are made
# and filled from the Debian registry. The test puts the update server and the program in a
# namespace of their own itself.
if(TARGET ostrel-codesign)
    add_test(NAME clean_root_e2e
        COMMAND ${OSTREL_SYSTEM_PYTHON3_PKG} ${CMAKE_SOURCE_DIR}/tests/e2e/test_clean_root.py -v)
    set_tests_properties(clean_root_e2e PROPERTIES
        LABELS "e2e;gui;packaging"
        TIMEOUT 1800
        FIXTURES_REQUIRED release_artifacts
        ENVIRONMENT "${packaging_environment};OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>")
endif()

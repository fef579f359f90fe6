# End-to-end tests of the real program against the local HTTPS update server. They run
# the bundle in private mount namespaces and so need root; they share the update port.
find_program(OSTREL_SYSTEM_PYTHON3_E2E python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(OSTREL_SYSTEM_PYTHON3_E2E AND TARGET ostrel-codesign)
    add_test(NAME bootstrapper_e2e
        COMMAND ${OSTREL_SYSTEM_PYTHON3_E2E} ${CMAKE_CURRENT_LIST_DIR}/e2e/test_bootstrapper.py -v)
    set_tests_properties(bootstrapper_e2e PROPERTIES
        LABELS "e2e;gui"
        TIMEOUT 900
        RESOURCE_LOCK update_host_port
        ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR};OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>")
    add_test(NAME single_user_safety_e2e
        COMMAND ${OSTREL_SYSTEM_PYTHON3_E2E} ${CMAKE_CURRENT_LIST_DIR}/e2e/test_single_user_safety.py -v)
    set_tests_properties(single_user_safety_e2e PROPERTIES
        LABELS "e2e;gui"
        TIMEOUT 900
        RESOURCE_LOCK update_host_port
        ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR};OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>")
    add_test(NAME local_safety_e2e
        COMMAND ${OSTREL_SYSTEM_PYTHON3_E2E} ${CMAKE_CURRENT_LIST_DIR}/e2e/test_local_safety.py -v)
    set_tests_properties(local_safety_e2e PROPERTIES
        LABELS "e2e;gui"
        TIMEOUT 900
        RESOURCE_LOCK update_host_port
        ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR};OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>")

    # The program built once more with a version floor just above the sample installer's
    # version (3.0.0.35), for the floor's own end-to-end test.
    set(OSTREL_FLOOR_DIR ${CMAKE_BINARY_DIR}/floor-variant)
    set(OSTREL_FLOOR_VERSION 3.0.0.36)
    add_test(NAME version_floor_build
        COMMAND sh -c "\"$0\" -S \"$1\" -B \"$2\" -G \"$3\" -DCMAKE_BUILD_TYPE=$4 -DOSTREL_SIGNING_PUBLIC_KEY=\"$5\" -DOSTREL_MIN_INSTALLER_VERSION=$6 >/dev/null && \"$0\" --build \"$2\" --target Bootstrapper -j2"
                ${CMAKE_COMMAND} ${CMAKE_SOURCE_DIR} ${OSTREL_FLOOR_DIR} ${CMAKE_GENERATOR}
                "${CMAKE_BUILD_TYPE}" "${OSTREL_SIGNING_PUBLIC_KEY}" ${OSTREL_FLOOR_VERSION})
    set_tests_properties(version_floor_build PROPERTIES
        LABELS "e2e"
        TIMEOUT 1800
        FIXTURES_SETUP version_floor_program)
    add_test(NAME version_floor_e2e
        COMMAND ${OSTREL_SYSTEM_PYTHON3_E2E} ${CMAKE_CURRENT_LIST_DIR}/e2e/test_local_safety.py -v VersionFloor)
    set_tests_properties(version_floor_e2e PROPERTIES
        LABELS "e2e;gui"
        TIMEOUT 900
        RESOURCE_LOCK update_host_port
        FIXTURES_REQUIRED version_floor_program
        ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR};OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>;OSTREL_FLOOR_APP=${OSTREL_FLOOR_DIR}/Halvium Ostrel.app/Contents/MacOS/Halvium Ostrel;OSTREL_FLOOR_VERSION=${OSTREL_FLOOR_VERSION}")
    add_test(NAME failure_screen_e2e
        COMMAND ${OSTREL_SYSTEM_PYTHON3_E2E} ${CMAKE_CURRENT_LIST_DIR}/e2e/test_failure_screen.py -v)
    set_tests_properties(failure_screen_e2e PROPERTIES
        LABELS "e2e;gui"
        TIMEOUT 900
        RESOURCE_LOCK update_host_port
        ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR};OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>")
endif()

# The download on hostile and flaky networks (fault modes of the local update server). One
# case runs the real retry schedule, about two minutes.
if(OSTREL_SYSTEM_PYTHON3_E2E AND TARGET ostrel-codesign)
    add_test(NAME download_resilience_e2e
        COMMAND ${OSTREL_SYSTEM_PYTHON3_E2E} ${CMAKE_CURRENT_LIST_DIR}/e2e/test_download_resilience.py -v)
    set_tests_properties(download_resilience_e2e PROPERTIES
        LABELS "e2e;gui"
        TIMEOUT 900
        RESOURCE_LOCK update_host_port
        ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR};OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>")
endif()

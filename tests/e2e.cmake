# End-to-end tests of the real program against the local HTTPS update server. They run
# the bundle in private mount namespaces and so need root; each file runs in a network
# namespace of its own (scripts/with-own-network.sh), so the update port is never shared.
find_program(OSTREL_SYSTEM_PYTHON3_E2E python3 PATHS /usr/bin NO_DEFAULT_PATH)
# ostrel_add_e2e(NAME SCRIPT [TIMEOUT s] [ARGS ...] [ENV ...] [FIXTURES_REQUIRED ...]): one
# file of end-to-end tests, run by the system's python against this build.
function(ostrel_add_e2e name script)
    cmake_parse_arguments(E2E "" "TIMEOUT" "ARGS;ENV;FIXTURES_REQUIRED" ${ARGN})
    if(NOT E2E_TIMEOUT)
        set(E2E_TIMEOUT 900)
    endif()
    set(environment
        OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}
        OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR}
        OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>
        ${E2E_ENV})
    add_test(NAME ${name}
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-own-network.sh
                ${OSTREL_SYSTEM_PYTHON3_E2E} ${CMAKE_SOURCE_DIR}/tests/e2e/${script} -v ${E2E_ARGS})
    set_tests_properties(${name} PROPERTIES
        LABELS "e2e;gui"
        TIMEOUT ${E2E_TIMEOUT}
        ENVIRONMENT "${environment}")
    if(E2E_FIXTURES_REQUIRED)
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${E2E_FIXTURES_REQUIRED}")
    endif()
endfunction()

if(OSTREL_SYSTEM_PYTHON3_E2E AND TARGET ostrel-codesign)
    ostrel_add_e2e(bootstrapper_e2e test_bootstrapper.py)
    ostrel_add_e2e(single_user_safety_e2e test_single_user_safety.py)
    ostrel_add_e2e(local_safety_e2e test_local_safety.py)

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
    ostrel_add_e2e(version_floor_e2e test_local_safety.py
        ARGS VersionFloor
        FIXTURES_REQUIRED version_floor_program
        ENV "OSTREL_FLOOR_APP=${OSTREL_FLOOR_DIR}/Halvium Ostrel.app/Contents/MacOS/Halvium Ostrel"
            "OSTREL_FLOOR_VERSION=${OSTREL_FLOOR_VERSION}")

    ostrel_add_e2e(failure_screen_e2e test_failure_screen.py)
    # The download on hostile and flaky networks (fault modes of the local update server).
    # One case runs the real retry schedule, about two minutes.
    ostrel_add_e2e(download_resilience_e2e test_download_resilience.py)
    # A screen-reader client on a private session bus reads, hears and operates the window.
    ostrel_add_e2e(accessibility_e2e test_accessibility.py TIMEOUT 600)
endif()

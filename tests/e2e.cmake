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
endif()

# End-to-end checks of the local update server, the test CA scripts and the nginx site.
# Plain Python (system interpreter, standard library only); every server gets a free port.
find_program(OSTREL_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(OSTREL_SYSTEM_PYTHON3)
    add_test(NAME update_server
        COMMAND ${OSTREL_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/server/test_update_server.py -v)
    set_tests_properties(update_server PROPERTIES
        LABELS e2e
        TIMEOUT 600
        ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
else()
    message(WARNING "/usr/bin/python3 not found: the update server tests are not registered")
endif()

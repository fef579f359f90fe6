# Which routes a download tries: libproxy, the environment's conventions, proxy logins.
ostrel_add_gtest(proxy_route_tests
    SOURCES unit/ProxyRoutesTests.cpp
    LIBS InstallerCore)

# The real program behind Debian's squid, started by the test on loopback (after e2e.cmake,
# which finds the system's python).
if(OSTREL_SYSTEM_PYTHON3_E2E AND TARGET ostrel-codesign)
    add_test(NAME proxy_e2e
        COMMAND ${OSTREL_SYSTEM_PYTHON3_E2E} ${CMAKE_CURRENT_LIST_DIR}/e2e/test_proxy.py -v)
    set_tests_properties(proxy_e2e PROPERTIES
        LABELS "e2e;gui"
        TIMEOUT 600
        RESOURCE_LOCK update_host_port
        ENVIRONMENT "OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};OSTREL_BINARY_DIR=${CMAKE_BINARY_DIR};OSTREL_CODESIGN=$<TARGET_FILE:ostrel-codesign>")
endif()

# Which routes a download tries: libproxy, the environment's conventions, proxy logins.
ostrel_add_gtest(proxy_route_tests
    SOURCES unit/ProxyRoutesTests.cpp
    LIBS InstallerCore)

# The real program behind Debian's squid, started by the test on loopback (after e2e.cmake,
# which finds the system's python).
if(OSTREL_SYSTEM_PYTHON3_E2E AND TARGET ostrel-codesign)
    ostrel_add_e2e(proxy_e2e test_proxy.py TIMEOUT 600)
endif()

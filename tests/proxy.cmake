# Which routes a download tries: libproxy, the environment's conventions, proxy logins.
ostrel_add_gtest(proxy_route_tests
    SOURCES unit/ProxyRoutesTests.cpp
    LIBS InstallerCore)

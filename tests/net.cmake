# The download task against the local HTTPS update server on free ports, in a private mount
# namespace that trusts a test authority (needs root).
add_executable(download_tests net/DownloadTests.cpp)
target_link_libraries(download_tests PRIVATE InstallerCore ostrel_test_support GTest::gtest ostrel_warnings)

add_test(NAME test_ca_setup COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-ca.sh ${CMAKE_BINARY_DIR}/test-ca)
set_tests_properties(test_ca_setup PROPERTIES FIXTURES_SETUP test_ca LABELS e2e)

add_test(NAME download_tests
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-test-ca.sh ${CMAKE_BINARY_DIR}/test-ca/ca-bundle.crt --
            $<TARGET_FILE:download_tests>)
set_tests_properties(download_tests PROPERTIES
    FIXTURES_REQUIRED test_ca
    LABELS "e2e"
    TIMEOUT 600)

# The download's decisions without a network: answers, waits, partial files, zip directories.
ostrel_add_gtest(download_policy_tests
    SOURCES unit/DownloadPolicyTests.cpp
    LIBS InstallerCore)

# The download task behind real proxies (squid, a dead one, one that intercepts TLS); no
# display needed.
add_executable(proxy_download_tests net/ProxyDownloadTests.cpp)
target_link_libraries(proxy_download_tests PRIVATE InstallerCore ostrel_test_support GTest::gtest ostrel_warnings)
add_test(NAME proxy_download_tests
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-test-ca.sh ${CMAKE_BINARY_DIR}/test-ca/ca-bundle.crt --
            $<TARGET_FILE:proxy_download_tests>)
set_tests_properties(proxy_download_tests PROPERTIES
    FIXTURES_REQUIRED test_ca
    LABELS "e2e"
    TIMEOUT 300)

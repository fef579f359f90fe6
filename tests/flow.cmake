# The install flow as a unit: the local update server on free ports, signed installers made
# by the test, short waits; in the mount namespace that trusts the test authority (needs
# root), without a display.
add_executable(install_flow_tests net/InstallFlowTests.cpp)
target_link_libraries(install_flow_tests PRIVATE InstallerCore ostrel_test_support GTest::gtest ostrel_warnings)
add_test(NAME install_flow_tests
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-test-ca.sh ${CMAKE_BINARY_DIR}/test-ca/ca-bundle.crt --
            $<TARGET_FILE:install_flow_tests>)
set_tests_properties(install_flow_tests PROPERTIES
    FIXTURES_REQUIRED test_ca
    LABELS "e2e"
    TIMEOUT 300)

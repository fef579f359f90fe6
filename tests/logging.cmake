# The legacy CLog, the spdlog layer, the proxy and the logging set-up. Tests that change
# spdlog's process-wide state run their body in a forked child.
ostrel_add_gtest(logging_tests
    SOURCES
        unit/CLogTests.cpp
        unit/SpdlogTests.cpp
    LIBS InstallerCore OstrelCore)

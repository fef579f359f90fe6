# Process launching and versions (platform library); bundle utilities (installer kit).
ostrel_add_gtest(process_tests
    SOURCES
        unit/ProcessTests.cpp
        unit/VersionTests.cpp
    LIBS OstrelCore)

ostrel_add_gtest(utilities_tests
    SOURCES
        unit/UtilitiesTests.cpp
    LIBS InstallerCore OstrelCore)

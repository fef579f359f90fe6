# Process launching and versions (platform library).
ostrel_add_gtest(process_tests
    SOURCES
        unit/ProcessTests.cpp
        unit/VersionTests.cpp
    LIBS OstrelCore)

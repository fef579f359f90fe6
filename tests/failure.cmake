# The failure screen: the sentence for each cause, Show log's opener, and the screen itself
# in the download view (rendered, so it runs with a display).
ostrel_add_gtest(failure_tests
    SOURCES
        unit/FailureMessageTests.cpp
        unit/LogOpenerTests.cpp
    LIBS InstallerCore OstrelCore)

ostrel_add_gtest(failure_gui_tests GUI
    SOURCES gui/FailureScreenTests.cpp
    LIBS BootstrapperLib)

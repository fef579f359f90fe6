# The step between download and launch: the unpack folder, the check of the installer and
# its start from the file the check read.
ostrel_add_gtest(unpack_tests
    SOURCES
        unit/UnpackTests.cpp
    LIBS InstallerCore OstrelCore)

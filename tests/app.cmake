# The application's own parts: the download view against a fake application object, and
# the self-copy.
ostrel_add_gtest(app_gui_tests GUI
    SOURCES gui/DownloadViewTests.cpp
    LIBS BootstrapperLib)
ostrel_add_gtest(app_tests
    SOURCES unit/SelfCopyTests.cpp
    LIBS BootstrapperLib)

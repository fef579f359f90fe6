# The application's own parts: the download view against a fake application object, and
# the self-copy; the window's link to the display.
find_package(X11 REQUIRED)
ostrel_add_gtest(app_gui_tests GUI
    SOURCES gui/DownloadViewTests.cpp gui/WindowSystemTests.cpp
    LIBS BootstrapperLib X11::X11)
ostrel_add_gtest(app_tests
    SOURCES unit/SelfCopyTests.cpp unit/BuiltBundleTests.cpp unit/InstanceLockTests.cpp
        unit/TerminationSignalsTests.cpp
    LIBS BootstrapperLib)
# The bundle must exist before its tests run.
add_dependencies(app_tests Bootstrapper)

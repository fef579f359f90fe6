# The installer UI kit: embedded resources, fonts, drawables, label look and progress bar.
# Rendering tests paint components into images, so they run with a display.
ostrel_add_gtest(uikit_tests
    SOURCES
        gui/UiKitRender.h
        gui/UiKitResourcesTests.cpp
        gui/UiKitDrawablesTests.cpp
        gui/UiKitLabelTests.cpp
        gui/UiKitProgressBarTests.cpp
    LIBS InstallerCore
    GUI)

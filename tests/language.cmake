# The window's language: the choice from the locale variables, the translation files, the
# glyphs they need and numbers in each language. The window in each language is drawn by the
# failure screen's GUI tests.
ostrel_add_gtest(language_tests
    SOURCES unit/LanguageTests.cpp
    LIBS BootstrapperLib InstallerCore)
ostrel_add_gtest(language_gui_tests GUI
    SOURCES gui/WindowLanguageTests.cpp
    LIBS BootstrapperLib)

# The pacing of what the window tells screen readers; the window itself on the accessibility
# bus is tested end to end (tests/e2e/test_accessibility.py).
ostrel_add_gtest(accessibility_tests
    SOURCES unit/AnnouncementPacingTests.cpp
    LIBS BootstrapperLib)

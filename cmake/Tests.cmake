# GoogleTest from Debian's googletest/libgtest-dev; GUI tests run under xvfb-run.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

find_program(OSTREL_XVFB_RUN xvfb-run)

# ostrel_add_gtest(<name> SOURCES ... LIBS ... [GUI] [LABELS ...])
# GUI tests get a virtual display of their own; every test case becomes one CTest test.
function(ostrel_add_gtest name)
    cmake_parse_arguments(ARG "GUI" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ostrel_test_support GTest::gtest ostrel_warnings)
    set(launcher "")
    if(ARG_GUI)
        if(NOT OSTREL_XVFB_RUN)
            message(FATAL_ERROR "xvfb-run is needed for the GUI tests (Debian package xvfb)")
        endif()
        set(launcher ${OSTREL_XVFB_RUN} -a -s "-screen 0 1280x1024x24")
        list(APPEND ARG_LABELS gui)
    endif()
    # One process per executable under xvfb-run keeps the display count low; other tests
    # are discovered case by case.
    if(ARG_GUI)
        add_test(NAME ${name} COMMAND ${launcher} $<TARGET_FILE:${name}>)
        # xvfb-run picks its display number by looking for a free one: two starting at the
        # same moment can pick the same.
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" RESOURCE_LOCK xvfb_run ${ARG_PROPERTIES})
    else()
        gtest_discover_tests(${name} NO_PRETTY_VALUES PROPERTIES LABELS "${ARG_LABELS}" ${ARG_PROPERTIES}
                             DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# The bundle signature: the library, and the ostrel-codesign tool as makers run it.
ostrel_add_gtest(codesign_tests
    SOURCES unit/CodeSignatureTests.cpp
    LIBS OstrelCore)

if(TARGET ostrel-codesign)
    add_test(NAME codesign_cli
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tools/codesign_cli_test.sh
                     $<TARGET_FILE:ostrel-codesign>)
    set_tests_properties(codesign_cli PROPERTIES LABELS "tools")
endif()

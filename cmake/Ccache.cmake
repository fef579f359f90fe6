# Reuse compiled objects across build folders (JUCE's modules are the bulk of a build).
find_program(OSTREL_CCACHE ccache)
if(OSTREL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_C_COMPILER_LAUNCHER "${OSTREL_CCACHE}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${OSTREL_CCACHE}")
endif()

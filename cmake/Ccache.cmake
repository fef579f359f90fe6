# Reuse compiled objects across build folders (JUCE's modules are the bulk of a build).
# Paths are hashed relative to the source folder, so another clone of the same commit (CI's,
# a release build's) finds the objects this one made.
find_program(OSTREL_CCACHE ccache)
if(OSTREL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(ccache_launcher /usr/bin/env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1
                        "${OSTREL_CCACHE}")
    set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
endif()

# Release builds that give the same bytes wherever they are built: the source and build
# folders are mapped to fixed names in everything the compiler writes (file names in log
# records and assertions, debug information).
option(OSTREL_REPRODUCIBLE "Map the source and build folders away from the compiled program" OFF)
if(OSTREL_REPRODUCIBLE)
    add_compile_options(
        "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
        "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
endif()

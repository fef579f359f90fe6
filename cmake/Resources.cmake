# Embedding of resource files as constant arrays. A small generator, built first, writes
# one source per file; nothing is read from disk when the program runs.

# ostrel_embed_file(<target> INPUT <file> NAMESPACE <ns> NAME <array> [TYPE <char type>])
# Adds to <target> a generated source that defines <ns>::<array>, the file's bytes followed
# by one NUL, and <ns>::<array>Size, the array's length including that NUL.
function(ostrel_embed_file target)
    cmake_parse_arguments(ARG "" "INPUT;NAMESPACE;NAME;TYPE" "" ${ARGN})
    if(NOT ARG_INPUT OR NOT ARG_NAMESPACE OR NOT ARG_NAME)
        message(FATAL_ERROR "ostrel_embed_file: INPUT, NAMESPACE and NAME are required")
    endif()
    if(NOT ARG_TYPE)
        set(ARG_TYPE "unsigned char")
    endif()
    get_filename_component(input "${ARG_INPUT}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "::" "_" stem "${ARG_NAMESPACE}_${ARG_NAME}")
    set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
    file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${input}")
    add_custom_command(
        OUTPUT "${output}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/embedded"
        COMMAND ostrel_embed "${input}" "${output}" "${ARG_NAMESPACE}" "${ARG_NAME}" "${ARG_TYPE}"
        DEPENDS ostrel_embed "${input}"
        COMMENT "Embedding ${shown}"
        VERBATIM)
    target_sources(${target} PRIVATE "${output}")
endfunction()

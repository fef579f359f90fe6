# Application bundles keep the macOS layout on Linux:
#   <Name>.app/Contents/Info.plist, <Name>.app/Contents/MacOS/<executable>
# ostrel_make_bundle(<target> BUNDLE_NAME <name> EXECUTABLE <file name> VERSION <version>
#                    [IDENTIFIER <id>])
# puts the target's executable into the bundle under that file name and writes Info.plist.
function(ostrel_make_bundle target)
    cmake_parse_arguments(ARG "" "BUNDLE_NAME;EXECUTABLE;VERSION;IDENTIFIER;OUTPUT_DIR" "" ${ARGN})
    if(NOT ARG_OUTPUT_DIR)
        set(ARG_OUTPUT_DIR "${CMAKE_BINARY_DIR}")
    endif()
    if(NOT ARG_IDENTIFIER)
        set(ARG_IDENTIFIER "com.kestrova.bundle")
    endif()
    set(bundle_dir "${ARG_OUTPUT_DIR}/${ARG_BUNDLE_NAME}.app")
    # The name is written into Info.plist as text, so it must be a plain name here, not a
    # generator expression (the framework's own app targets set one).
    set(exe_name "${ARG_EXECUTABLE}")
    if(NOT exe_name OR exe_name MATCHES "[<>&/]")
        message(FATAL_ERROR "ostrel_make_bundle: EXECUTABLE must be a plain file name, got '${exe_name}'")
    endif()

    set(BUNDLE_EXECUTABLE "${exe_name}")
    set(BUNDLE_NAME "${ARG_BUNDLE_NAME}")
    set(BUNDLE_VERSION "${ARG_VERSION}")
    set(BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")
    configure_file("${CMAKE_SOURCE_DIR}/cmake/Info.plist.in" "${bundle_dir}/Contents/Info.plist" @ONLY)

    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME "${exe_name}"
        RUNTIME_OUTPUT_DIRECTORY "${bundle_dir}/Contents/MacOS"
        OSTREL_BUNDLE_DIR "${bundle_dir}")
    # Multi-config generators would add a per-config folder; keep the bundle layout.
    foreach(config IN ITEMS DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
        set_target_properties(${target} PROPERTIES
            RUNTIME_OUTPUT_DIRECTORY_${config} "${bundle_dir}/Contents/MacOS")
    endforeach()
endfunction()

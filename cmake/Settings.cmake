# Build settings a maker sets for a release build.
set(OSTREL_UPDATE_HOST "localhost:8443" CACHE STRING
    "Host (and optional :port) of the update server; the scheme is always HTTPS")
set(OSTREL_SIGNING_PUBLIC_KEY "" CACHE FILEPATH
    "PEM file with the maker's Ed25519 public key that installers must be signed with")
set(OSTREL_MIN_INSTALLER_VERSION "" CACHE STRING
    "Oldest installer version (four parts, e.g. 3.0.0.35) the program will start; empty: no floor")
set(OSTREL_MAX_ARCHIVE_MIB "4096" CACHE STRING
    "Largest archive the download accepts, in MiB, when the server announces no length or a larger one")

if(NOT OSTREL_MAX_ARCHIVE_MIB MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "OSTREL_MAX_ARCHIVE_MIB must be a positive whole number of MiB, got '${OSTREL_MAX_ARCHIVE_MIB}'")
endif()

if(OSTREL_UPDATE_HOST MATCHES "[/?#@ \t]" OR OSTREL_UPDATE_HOST STREQUAL "")
    message(FATAL_ERROR "OSTREL_UPDATE_HOST must be a host name with an optional :port, got '${OSTREL_UPDATE_HOST}'")
endif()

# Four parts of at most nine digits: every part must read as an int.
set(_part "[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]")
if(NOT OSTREL_MIN_INSTALLER_VERSION STREQUAL "" AND
   NOT OSTREL_MIN_INSTALLER_VERSION MATCHES "^${_part}\\.${_part}\\.${_part}\\.${_part}$")
    message(FATAL_ERROR "OSTREL_MIN_INSTALLER_VERSION must be a four-part version such as 3.0.0.35, got '${OSTREL_MIN_INSTALLER_VERSION}'")
endif()
unset(_part)

set(OSTREL_SIGNING_PUBLIC_KEY_PEM "")
if(OSTREL_SIGNING_PUBLIC_KEY)
    if(NOT EXISTS "${OSTREL_SIGNING_PUBLIC_KEY}")
        message(FATAL_ERROR "OSTREL_SIGNING_PUBLIC_KEY: no such file: ${OSTREL_SIGNING_PUBLIC_KEY}")
    endif()
    file(READ "${OSTREL_SIGNING_PUBLIC_KEY}" OSTREL_SIGNING_PUBLIC_KEY_PEM)
    if(NOT OSTREL_SIGNING_PUBLIC_KEY_PEM MATCHES "-----BEGIN PUBLIC KEY-----")
        message(FATAL_ERROR "OSTREL_SIGNING_PUBLIC_KEY is not a PEM public key: ${OSTREL_SIGNING_PUBLIC_KEY}")
    endif()
    # Rebuild when the key file changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OSTREL_SIGNING_PUBLIC_KEY}")
else()
    message(WARNING "OSTREL_SIGNING_PUBLIC_KEY is not set: every downloaded installer will fail "
                    "verification. Set it to the maker's Ed25519 public key (PEM).")
endif()

set(OSTREL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in"
               "${OSTREL_GENERATED_DIR}/OstrelBuildSettings.h" @ONLY)

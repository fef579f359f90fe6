# Every dependency comes from Debian's packages (scripts/setup.sh installs them).
find_package(JUCE CONFIG REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)

# spdlog and fmt are built into the program from their headers: most desktops do not
# install their shared libraries. Debian's header-only spdlog target still links the
# shared fmt, so both are put together here; every target that logs or formats links
# this one, so all of them see the same definitions.
add_library(ostrel_logging INTERFACE)
target_include_directories(ostrel_logging SYSTEM INTERFACE
    $<TARGET_PROPERTY:spdlog::spdlog_header_only,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:fmt::fmt-header-only,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(ostrel_logging INTERFACE SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY=1)
target_link_libraries(ostrel_logging INTERFACE Threads::Threads)

# The window on the desktop's accessibility bus: ATK, its AT-SPI bridge and GLib.
pkg_check_modules(ATK_BRIDGE REQUIRED IMPORTED_TARGET atk atk-bridge-2.0 glib-2.0 gobject-2.0)
# Installed fonts for the scripts the embedded faces lack: found through fontconfig, drawn
# through FreeType (both on every default desktop).
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)

# Install rules for the Debian package and the portable download (scripts/package.sh):
#
#   /usr/lib/halvium-ostrel-installer/Halvium Ostrel.app/...   the bundle
#   /usr/bin/halvium-ostrel-installer                           link to its program
#   /usr/share/applications, icons/hicolor, metainfo, man, doc  desktop integration
#
# The bundle keeps its own layout under /usr/lib, the place for an application's
# architecture-dependent files of its own; the program finds its bundle through the
# link's target. The icons are rendered from the logo at build time.
set(OSTREL_PACKAGE_NAME "halvium-ostrel-installer")
set(OSTREL_APP_ID "com.kestrova.halviumostrel.bootstrapper")
set(OSTREL_INSTALL_BUNDLE "lib/${OSTREL_PACKAGE_NAME}/Halvium Ostrel.app")
set(OSTREL_ICON_SIZES 16 22 24 32 48 64 128 256)

find_program(OSTREL_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(OSTREL_GZIP gzip REQUIRED)

set(pkg_src "${CMAKE_SOURCE_DIR}/packaging")
set(pkg_out "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${pkg_out}/icons")

# Desktop entries: the package's starts the program from PATH; the portable download's
# starts the bundle that lies beside the entry (%k is the entry's own file).
set(DESKTOP_ICON "${OSTREL_APP_ID}")
set(DESKTOP_EXEC "${OSTREL_PACKAGE_NAME}")
configure_file("${pkg_src}/desktop.in" "${pkg_out}/${OSTREL_APP_ID}.desktop" @ONLY)
set(DESKTOP_EXEC [[sh -c "exec \\"\\$(dirname \\"\\$0\\")/Halvium Ostrel.app/Contents/MacOS/Halvium Ostrel\\"" %k]])
configure_file("${pkg_src}/desktop.in" "${pkg_out}/portable/${OSTREL_APP_ID}.desktop" @ONLY)
set(APP_ID "${OSTREL_APP_ID}")
set(RELEASE_DATE "${OSTREL_RELEASE_DATE}")
configure_file("${pkg_src}/metainfo.xml.in" "${pkg_out}/${OSTREL_APP_ID}.metainfo.xml" @ONLY)

set(icon_svg "${pkg_out}/icons/${OSTREL_APP_ID}.svg")
add_custom_command(OUTPUT "${icon_svg}"
    COMMAND ${CMAKE_COMMAND} -DLOGO=${CMAKE_SOURCE_DIR}/resources/logo/halviumOstrelLogo.svg
            -DTEMPLATE=${pkg_src}/icon.svg.in -DOUTPUT=${icon_svg}
            -P ${CMAKE_SOURCE_DIR}/cmake/MakeIcon.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/resources/logo/halviumOstrelLogo.svg ${pkg_src}/icon.svg.in
            ${CMAKE_SOURCE_DIR}/cmake/MakeIcon.cmake
    COMMENT "Application icon from the logo")
set(icon_files "${icon_svg}")
foreach(size IN LISTS OSTREL_ICON_SIZES)
    set(png "${pkg_out}/icons/${size}x${size}/${OSTREL_APP_ID}.png")
    add_custom_command(OUTPUT "${png}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${pkg_out}/icons/${size}x${size}"
        COMMAND ${OSTREL_RSVG_CONVERT} -w ${size} -h ${size} -o "${png}" "${icon_svg}"
        DEPENDS "${icon_svg}")
    list(APPEND icon_files "${png}")
endforeach()

# Debian's form: compressed with no name or time stamp in the header.
foreach(doc IN ITEMS changelog halvium-ostrel-installer.1)
    add_custom_command(OUTPUT "${pkg_out}/${doc}.gz"
        COMMAND ${OSTREL_GZIP} -9n -c "${pkg_src}/${doc}" > "${pkg_out}/${doc}.gz"
        DEPENDS "${pkg_src}/${doc}")
    list(APPEND icon_files "${pkg_out}/${doc}.gz")
endforeach()
add_custom_target(ostrel_desktop_files ALL DEPENDS ${icon_files})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(PROGRAMS "$<TARGET_FILE:Bootstrapper>"
    DESTINATION "${OSTREL_INSTALL_BUNDLE}/Contents/MacOS" COMPONENT bundle)
install(FILES "$<TARGET_PROPERTY:Bootstrapper,OSTREL_BUNDLE_DIR>/Contents/Info.plist"
    DESTINATION "${OSTREL_INSTALL_BUNDLE}/Contents" COMPONENT bundle)

install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK \"../${OSTREL_INSTALL_BUNDLE}/Contents/MacOS/Halvium Ostrel\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${OSTREL_PACKAGE_NAME}\" SYMBOLIC)
" COMPONENT desktop)
install(FILES "${pkg_out}/${OSTREL_APP_ID}.desktop" DESTINATION share/applications COMPONENT desktop)
install(FILES "${pkg_out}/${OSTREL_APP_ID}.metainfo.xml" DESTINATION share/metainfo COMPONENT desktop)
install(FILES "${icon_svg}" DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)
foreach(size IN LISTS OSTREL_ICON_SIZES)
    install(FILES "${pkg_out}/icons/${size}x${size}/${OSTREL_APP_ID}.png"
        DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
endforeach()
install(FILES "${pkg_out}/halvium-ostrel-installer.1.gz" DESTINATION share/man/man1 COMPONENT desktop)
install(FILES "${pkg_src}/copyright" "${pkg_out}/changelog.gz"
    DESTINATION share/doc/${OSTREL_PACKAGE_NAME} COMPONENT desktop)

# What a Debian package installs (the program, its menu entry, icons and documents) and the
# package itself, made by `cpack` in the build folder (scripts/package).
include(GNUInstallDirs)

set(KP_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux)
set(KP_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/korvana-printer)

install(TARGETS korvana-printer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KP_PACKAGING_DIR}/korvana-printer.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Every size the program has; the menu entry names the icon by its theme name.
set(KP_ICON_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/context/icons)
install(FILES ${KP_ICON_DIR}/16x16.png RENAME korvana-printer.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/16x16/apps)
install(FILES ${KP_ICON_DIR}/icon.png RENAME korvana-printer.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)

# Debian wants the changelog compressed at the highest level and without a time stamp.
set(KP_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${KP_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${KP_PACKAGING_DIR}/changelog ${KP_CHANGELOG_GZ}
  DEPENDS ${KP_PACKAGING_DIR}/changelog
  VERBATIM)
# The manual page, compressed the same way.
set(KP_MANPAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/korvana-printer.1.gz)
add_custom_command(
  OUTPUT ${KP_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${KP_PACKAGING_DIR}/korvana-printer.1 ${KP_MANPAGE_GZ}
  DEPENDS ${KP_PACKAGING_DIR}/korvana-printer.1
  VERBATIM)
add_custom_target(kp_package_docs ALL DEPENDS ${KP_CHANGELOG_GZ} ${KP_MANPAGE_GZ})
install(FILES ${KP_PACKAGING_DIR}/copyright ${KP_CHANGELOG_GZ} DESTINATION ${KP_DOC_DIR})
install(FILES ${KP_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvana-printer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR korvana)
set(KP_PACKAGE_MAINTAINER "Korvana <support@korvana.com>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${KP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print agent for restaurant kitchen tickets and receipts")
set(CPACK_PACKAGE_DESCRIPTION
  "Korvana Printer polls the restaurant's job service, prints kitchen tickets,
receipts, images and PDF documents on local CUPS printers, opens the cash
drawer and reports each job's outcome back. Its settings page opens in a
desktop window with a tray icon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it links come from dpkg-shlibdeps; xdg-open shows the Downloads folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
# The printers are queues of a CUPS spooler, normally the one on this machine.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Installation and the Debian package:
#   cmake --build build --target package    -> build/peerexit_<version>_<arch>.deb
# The binary goes in stripped, next to the systemd unit, the settings file
# /etc/default/peerexit (a conffile), the manual page and the copyright.
include(GNUInstallDirs)

install(TARGETS peerexit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/peerexit.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/peerexit.default DESTINATION /etc/default RENAME peerexit
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_BINARY_DIR}/peerexit.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A native package's changelog, compressed reproducibly as Debian wants it.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(peerexit_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME peerexit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "agent that lends this machine's connection to a proxy network")
# The extended description; the synopsis line is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "peerexit dials the proxy network's libp2p servers (TCP or QUIC, outbound
only), answers their authorization with its API key and serves the proxy
requests they open: plain HTTP requests are forwarded, CONNECT requests
become tunnels. It runs as a hardened systemd service configured in
/etc/default/peerexit.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "peerexit developers <maintainers@peerexit.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# QUIC's libraries and libsystemd are opened at run time, so the scan above
# cannot see them (the ngtcp2 helper's package brings ngtcp2 and GnuTLS).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libngtcp2-crypto-gnutls2, libsystemd0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
include(CPack)

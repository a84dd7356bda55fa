# What `cmake --install` lays out, and the Debian package that `cpack -G DEB` makes of it:
# the daemon in sbin and its systemd unit, nothing else.
include(GNUInstallDirs)

install(TARGETS vover RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The unit names the daemon by its installed path, which is known only at install time (cpack
# and `cmake --install --prefix` each choose their own prefix); it is written into a folder of
# its own per destination, so installs side by side do not share it.
set(VOVER_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, relative to the install prefix")
string(CONFIGURE [[
  set(VOVER_BIN "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_SBINDIR@/vover")
  string(MD5 dest "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(unit "@PROJECT_BINARY_DIR@/packaging/${dest}/vover.service")
  configure_file("@PROJECT_SOURCE_DIR@/packaging/vover.service.in" "${unit}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/@VOVER_UNIT_DIR@" TYPE FILE FILES "${unit}")
]] unit_install @ONLY)
install(CODE "${unit_install}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vover)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zelk mesh network daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "Privileged helper for `zelk mesh`: joins the host to a private mesh network, carries its
mesh traffic over kernel WireGuard or SSH, installs routes, policy rules and nftables rulesets,
and answers mesh host names through a local DNS stub.")
set(CPACK_PACKAGE_CONTACT "vover maintainers <vover@localhost>")
# Staged through DESTDIR under the real prefix, so the unit names the path the binary will have.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the binary links, as dpkg-shlibdeps finds them, and beside them the
# programs it runs: nft for every ruleset, iproute2 for the administrator's view of the links,
# routes and rules it manages. iptables and resolvconf are used only when they are there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nftables, iproute2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "iptables, resolvconf")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

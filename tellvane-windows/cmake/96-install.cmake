# Installation and the Debian package: the host and its sidecar side by side in
# libexec/tellvane (the host starts the sidecar from its own folder), `tellvane` in bin, the
# desktop entry that handles tellvane: links, and the icon in the icon theme's sizes.
#   cmake --install build --prefix /usr        or        cd build && cpack   (tellvane_<v>_amd64.deb)
include(GNUInstallDirs)
set(TV_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tellvane)
set(TV_PACKAGING ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(TV_ICONS ${CMAKE_CURRENT_LIST_DIR}/../icons)

install(TARGETS tellvane_windows tellvane-sfu RUNTIME DESTINATION ${TV_INSTALL_DIR})
file(RELATIVE_PATH tv_bin_to_host /${CMAKE_INSTALL_BINDIR} /${TV_INSTALL_DIR}/tellvane_windows)
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(CREATE_LINK ${tv_bin_to_host} \"\${bin}/tellvane\" SYMBOLIC)
  message(STATUS \"Installing: \${bin}/tellvane -> ${tv_bin_to_host}\")")
install(FILES ${TV_PACKAGING}/com.quorvenhallet.tellvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN ITEMS 16 24 32 48 64 128 256)
  install(FILES ${TV_ICONS}/${size}x${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME com.quorvenhallet.tellvane.png)
endforeach()
install(FILES ${TV_ICONS}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME com.quorvenhallet.tellvane.svg)

# The package's version is the program's own ("0.27.0-build.58" becomes 0.27.0~build.58, which
# Debian orders before 0.27.0 as the program does).
file(STRINGS ${TV_HOST_SRC}/shell/config.h tv_version_line REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" tv_version "${tv_version_line}")
string(REPLACE "-" "~" tv_deb_version "${tv_version}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tellvane)
set(CPACK_PACKAGE_VERSION ${tv_deb_version})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tellvane - transmissão de tela P2P")
set(CPACK_PACKAGE_DESCRIPTION "Salas para conversar por texto e voz e assistir à tela uns dos outros, com transmissão de tela ponto a ponto por um SFU local.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tellvane")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web view, the opener of links, the session token's keyring and a sound server.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, pulseaudio | pipewire-pulse")
include(CPack)

if(TV_BUILD_TESTS)
  # Installs into a temporary prefix and builds the package, and reads both back.
  add_test(NAME package_install_and_deb
           COMMAND bash ${TV_HOST_TESTS}/app/package_test.sh ${CMAKE_BINARY_DIR} ${TV_PACKAGING})
  set_tests_properties(package_install_and_deb PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77)
endif()

# The Debian package: CPack's DEB generator over the install rules, so the
# package holds exactly what `cmake --install` installs, under /usr.
#   cpack -G DEB                    in a configured and built tree
#   cmake --build <tree> --target package   builds first, then the same
# makes <tree>/quillane_<version>_<arch>.deb.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUILLANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${QUILLANE_VERSION})
set(CPACK_PACKAGE_VENDOR ${QUILLANE_AUTHORS})
set(CPACK_PACKAGE_CONTACT ${QUILLANE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${QUILLANE_HOMEPAGE})
# The first line of Debian's Description; the lines after it come from
# CPACK_PACKAGE_DESCRIPTION (else CPack would put its generic template there).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${QUILLANE_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION "Watches the clipboard and exchanges texts and images with the user's other
devices through the ${QUILLANE_PRODUCT_NAME} service, optionally end-to-end encrypted with a
passphrase. The program lives in the system tray and handles ${QUILLANE_PACKAGE_NAME}: links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# quillane_0.7.6_amd64.deb: Debian's own name, the architecture from dpkg.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends from the libraries the program links (dpkg-shlibdeps, from
# dpkg-dev): Qt, the web engine and the rest follow the build machine's
# versions and never drift from a list kept by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program without its debugging sections, as Debian ships programs; the
# GNU build ID stays, so a package's program can be matched to its build.
set(CPACK_STRIP_FILES ON)
# No maintainer scripts: desktop-file-utils' and hicolor-icon-theme's dpkg
# triggers refresh the desktop database (the quillane: handler) and the icon
# cache when the files land in /usr/share.

include(CPack)

# The program's identity and package information, in one place: the compiled
# application context (src/context/package_info.hpp.in), the desktop entry and
# the Debian package (cmake/packaging.cmake) are all made from these values.
# Read before project(), which takes the version from here. Constants, not
# cache settings: nothing of them differs between builds.
set(QUILLANE_PRODUCT_NAME "Quillane")
set(QUILLANE_VERSION "0.7.6")
set(QUILLANE_AUTHORS "Quillane")
set(QUILLANE_DESCRIPTION "Quillane desktop client")
set(QUILLANE_PACKAGE_NAME "quillane")
# The application identifier (reverse DNS): the config folder, the
# single-instance socket, the window's app id and the desktop entry's file
# name (<id>.desktop), by which docks and the desktop portal find the entry.
set(QUILLANE_APP_ID "net.quillane.app")

# Debian's form of the version, as debian/changelog must name it: a
# pre-release sorts before its release there only with "~" ("0.8.0~rc.1").
string(REPLACE "-" "~" QUILLANE_DEBIAN_UPSTREAM_VERSION "${QUILLANE_VERSION}")

# Only the package carries these: where the project lives and who answers for
# its packages (Debian's Homepage and Maintainer fields).
set(QUILLANE_HOMEPAGE "https://quillane.net")
set(QUILLANE_MAINTAINER "${QUILLANE_AUTHORS} <packages@quillane.net>")

# The context embeds them in C++ string literals and the desktop entry in its
# one-line values.
foreach(quillane_field QUILLANE_PRODUCT_NAME QUILLANE_AUTHORS QUILLANE_DESCRIPTION QUILLANE_PACKAGE_NAME QUILLANE_APP_ID)
  if(${quillane_field} MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${quillane_field} holds a quote, a backslash or a line end: '${${quillane_field}}'")
  endif()
endforeach()

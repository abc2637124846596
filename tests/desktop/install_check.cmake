# cmake -DBUILD_DIR=<build> -P install_check.cmake
# Installs the build into a fresh prefix, with HOME and the XDG folders inside
# it so that nothing of this machine's user is touched, and checks what lands
# there.

set(root ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${root})
set(prefix ${root}/prefix)
set(env HOME=${root}/home XDG_CONFIG_HOME=${root}/config XDG_DATA_HOME=${root}/data XDG_DATA_DIRS=${prefix}/share
    XDG_CURRENT_DESKTOP= DESKTOP_SESSION= KDE_FULL_SESSION= GNOME_DESKTOP_SESSION_ID=)
file(MAKE_DIRECTORY ${root}/home ${root}/config ${root}/data)

execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

# expect(<what is wrong otherwise> <condition...>)
function(expect complaint)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "install check failed: ${complaint}")
  endif()
endfunction()

set(program ${prefix}/bin/quillane)
expect("no ${program}" EXISTS ${program})
execute_process(COMMAND test -x ${program} RESULT_VARIABLE not_executable)
expect("${program} is not executable" not_executable EQUAL 0)

set(entry ${prefix}/share/applications/net.quillane.app.desktop)
expect("no ${entry}" EXISTS ${entry})
file(STRINGS ${entry} lines)
foreach(line "[Desktop Entry]" "Type=Application" "Name=Quillane" "Exec=quillane %u" "Icon=quillane"
             "MimeType=x-scheme-handler/quillane;")
  list(FIND lines "${line}" at)
  expect("net.quillane.app.desktop lacks the line '${line}'" at GREATER -1)
endforeach()
find_program(desktop_file_validate desktop-file-validate)
if(desktop_file_validate)
  execute_process(COMMAND ${desktop_file_validate} ${entry} RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
  string(STRIP "${said}" said)
  expect("desktop-file-validate says: ${said}" rc EQUAL 0 AND "x${said}" STREQUAL "x")
endif()

foreach(side 32 64 128 256)
  set(icon ${prefix}/share/icons/hicolor/${side}x${side}/apps/quillane.png)
  expect("no ${icon}" EXISTS ${icon})
  file(READ ${icon} head LIMIT 24 HEX)
  # The PNG signature, then the IHDR chunk's width (bytes 16 to 19).
  string(SUBSTRING "${head}" 0 16 signature)
  string(SUBSTRING "${head}" 32 8 width_hex)
  math(EXPR width "0x${width_hex}")
  expect("${icon} is not a PNG" signature STREQUAL "89504e470d0a1a0a")
  expect("${icon} is ${width} pixels wide" width EQUAL ${side})
endforeach()

# The manual page and the AppStream entry, with the version of this build.
set(manual ${prefix}/share/man/man1/quillane.1)
expect("no ${manual}" EXISTS ${manual})
file(STRINGS ${manual} title REGEX "^\\.TH ")
expect("the manual page's title line is '${title}'" title MATCHES "\"Quillane [0-9]+\\.[0-9]+\\.[0-9]+")
set(metainfo ${prefix}/share/metainfo/net.quillane.app.metainfo.xml)
expect("no ${metainfo}" EXISTS ${metainfo})

# The install writes nothing of the user's who runs it (root, for a system
# prefix), such as a handler choice in mimeapps.list.
file(GLOB_RECURSE written ${root}/home/* ${root}/config/* ${root}/data/*)
list(LENGTH written written_count)
expect("the install wrote the user's files: ${written}" written_count EQUAL 0)

# The scheme handler through the desktop database, as the package manager's
# trigger or update-desktop-database makes it from the entry's MimeType.
find_program(xdg_mime xdg-mime)
find_program(update_desktop_database update-desktop-database)
if(xdg_mime AND update_desktop_database)
  execute_process(COMMAND ${update_desktop_database} ${prefix}/share/applications RESULT_VARIABLE rc)
  expect("update-desktop-database failed (${rc})" rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${xdg_mime} query default x-scheme-handler/quillane
    OUTPUT_VARIABLE handler OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect("xdg-mime gives '${handler}' for x-scheme-handler/quillane" handler STREQUAL "net.quillane.app.desktop")
endif()
file(REMOVE_RECURSE ${root})

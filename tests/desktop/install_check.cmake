# cmake -DBUILD_DIR=<build> -P install_check.cmake
# Installs the build into a fresh prefix, with HOME and the XDG folders inside
# it so that registering the scheme handler touches nothing of this machine,
# and checks what lands there.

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

function(expect condition)
  if(NOT ${condition})
    message(FATAL_ERROR "install check failed: ${ARGN}")
  endif()
endfunction()

set(program ${prefix}/bin/quillane)
expect(EXISTS ${program} "no ${program}")
execute_process(COMMAND test -x ${program} RESULT_VARIABLE not_executable)
expect("${not_executable}" EQUAL 0 "${program} is not executable")

set(entry ${prefix}/share/applications/quillane.desktop)
expect(EXISTS ${entry} "no ${entry}")
file(STRINGS ${entry} lines)
foreach(line "[Desktop Entry]" "Type=Application" "Name=Quillane" "Exec=quillane %u" "Icon=quillane"
             "MimeType=x-scheme-handler/quillane;")
  list(FIND lines "${line}" at)
  expect("${at}" GREATER -1 "quillane.desktop lacks the line '${line}'")
endforeach()

foreach(side 32 64 128 256)
  set(icon ${prefix}/share/icons/hicolor/${side}x${side}/apps/quillane.png)
  expect(EXISTS ${icon} "no ${icon}")
  file(READ ${icon} head LIMIT 24 HEX)
  # The PNG signature, then the IHDR chunk's width (bytes 16 to 19).
  string(SUBSTRING "${head}" 0 16 signature)
  string(SUBSTRING "${head}" 32 8 width_hex)
  math(EXPR width "0x${width_hex}")
  expect("${signature}" STREQUAL "89504e470d0a1a0a" "${icon} is not a PNG")
  expect("${width}" EQUAL ${side} "${icon} is ${width} pixels wide")
endforeach()

# The scheme handler, when the machine has xdg-mime.
find_program(xdg_mime xdg-mime)
if(xdg_mime)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${xdg_mime} query default x-scheme-handler/quillane
    OUTPUT_VARIABLE handler OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect("${handler}" STREQUAL "quillane.desktop" "xdg-mime gives '${handler}' for x-scheme-handler/quillane")
endif()
file(REMOVE_RECURSE ${root})

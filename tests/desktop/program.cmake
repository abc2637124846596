# The real program on a private desktop (Xvfb, D-Bus session, keyring, tray host).

add_executable(x11_close_request ${CMAKE_CURRENT_LIST_DIR}/x11_close_request.cpp)
target_link_libraries(x11_close_request PRIVATE quillane_options PkgConfig::XCB)

add_test(NAME program
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/program_test.py
    $<TARGET_FILE:quillane> $<TARGET_FILE:quillane_testing> $<TARGET_FILE:x11_close_request>
    ${CMAKE_CURRENT_LIST_DIR}/notification_service.py ${PROJECT_SOURCE_DIR}/build/desktop-screenshots
    $<TARGET_FILE:quillane-dev-service>)
set_tests_properties(program PROPERTIES LABELS desktop TIMEOUT 300)

# Installation into a fresh prefix: the program, its desktop entry and icons.
add_test(NAME program_install
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/install_check.cmake)
set_tests_properties(program_install PROPERTIES LABELS desktop TIMEOUT 120)

# The distribution's package (scripts/package builds it from debian/, with
# Debian's flags and the updater off; scripts/test does so before the
# suites), unpacked and read as a Debian maintainer would, its program
# started from the unpacked files (nothing installed).
set(QUILLANE_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/build/package CACHE PATH "Where scripts/package writes the .deb")
add_test(NAME program_package
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/package_test.py
    ${QUILLANE_PACKAGE_DIR} $<TARGET_FILE:quillane> $<TARGET_FILE:quillane-dev-service>)
set_tests_properties(program_package PROPERTIES LABELS desktop TIMEOUT 300)

# Two programs paired to one account of the dev service, each on its own
# display (so each has its own clipboard), bus and keyring.
add_test(NAME two_devices
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/two_devices_test.py
    $<TARGET_FILE:quillane> $<TARGET_FILE:quillane-dev-service> ${PROJECT_SOURCE_DIR}/build/desktop-screenshots)
# The longest suites start first on a fresh build tree (without CTest's cost
# data of an earlier run), so that the short ones fill the other cores.
set_tests_properties(two_devices PROPERTIES LABELS desktop TIMEOUT 600 COST 120)

# The program's updater against an update endpoint of the test's own: the
# test build honours the test endpoint and key, the product does not.
add_test(NAME program_updater
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/updater_test.py
    $<TARGET_FILE:quillane> $<TARGET_FILE:quillane_testing> $<TARGET_FILE:quillane-dev-service>
    ${PROJECT_SOURCE_DIR}/build/desktop-screenshots)
set_tests_properties(program_updater PROPERTIES LABELS desktop TIMEOUT 300)

# The hotkeys: through a GlobalShortcuts portal of the test's own on a session
# that calls itself Wayland, through X11 grabs otherwise, and the second
# starts that a key bound in the desktop's own settings runs.
add_test(NAME program_hotkeys
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/hotkeys_test.py
    $<TARGET_FILE:quillane> ${CMAKE_CURRENT_LIST_DIR}/shortcuts_portal.py)
set_tests_properties(program_hotkeys PROPERTIES LABELS desktop TIMEOUT 300)

# scripts/run as a new user meets it, on this checkout's dev tree (the one
# scripts/run uses; built already, so the runs build nothing), and the
# program's own answer to a start as root with the sandbox on.
if(PROJECT_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build/dev")
  add_test(NAME run_script
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_script_test.py
      ${PROJECT_SOURCE_DIR} $<TARGET_FILE:quillane>)
  set_tests_properties(run_script PROPERTIES LABELS desktop TIMEOUT 400)
endif()

# The program on a Wayland session: hidden under a headless sway with a
# native Wayland window focused, its clipboard through data-control, paired
# with a second device on X11.
add_test(NAME program_wayland
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/wayland_program_test.py
    $<TARGET_FILE:quillane> $<TARGET_FILE:quillane-dev-service>)
set_tests_properties(program_wayland PROPERTIES LABELS desktop TIMEOUT 300)

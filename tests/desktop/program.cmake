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

# The Debian package of this tree, read with dpkg-deb and its program started
# from the unpacked files (nothing installed). CPack runs the install rules
# over the built program: nothing is rebuilt.
add_test(NAME program_package
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/package_test.py
    ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:quillane> $<TARGET_FILE:quillane_testing>)
# Both installs write the tree's install_manifest.txt.
set_tests_properties(program_install program_package PROPERTIES RESOURCE_LOCK install_manifest)
set_tests_properties(program_package PROPERTIES LABELS desktop TIMEOUT 180)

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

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

# Two programs paired to one account of the dev service, each on its own
# display (so each has its own clipboard), bus and keyring.
add_test(NAME two_devices
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/two_devices_test.py
    $<TARGET_FILE:quillane> $<TARGET_FILE:quillane-dev-service> ${PROJECT_SOURCE_DIR}/build/desktop-screenshots)
# The longest suites start first on a fresh build tree (without CTest's cost
# data of an earlier run), so that the short ones fill the other cores.
set_tests_properties(two_devices PROPERTIES LABELS desktop TIMEOUT 600 COST 120)

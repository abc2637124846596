# Desktop suites of the Qt shell.

find_package(Qt6 6.4 REQUIRED COMPONENTS Test)

# Stand-in pages, capability and waits, shared with the shell benchmark.
add_library(quillane_qt_shell_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/shell_fixture.cpp)
target_include_directories(quillane_qt_shell_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quillane_qt_shell_fixture PUBLIC quillane_qt_shell Qt6::Test)
target_compile_definitions(quillane_qt_shell_fixture PUBLIC QT_NO_KEYWORDS)

# One application runs every case (Qt WebEngine starts once per process).
add_executable(qt_shell_test ${CMAKE_CURRENT_LIST_DIR}/qt_shell_test.cpp)
target_link_libraries(qt_shell_test PRIVATE quillane_options quillane_qt_shell_fixture GTest::gtest)
target_compile_definitions(qt_shell_test PRIVATE
  QUILLANE_SCREENSHOT_DIR="${PROJECT_SOURCE_DIR}/build/desktop-screenshots"
  QUILLANE_NOTIFICATION_SERVICE="${CMAKE_CURRENT_LIST_DIR}/notification_service.py")
add_test(NAME qt_shell COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_desktop.sh --tray $<TARGET_FILE:qt_shell_test>)
set_tests_properties(qt_shell PROPERTIES LABELS desktop TIMEOUT 300)
if(QUILLANE_SANITIZE)
  # Qt and Chromium are not built with the sanitizers and keep allocations to
  # the end of the process; leaks of ours are found by the core's suites.
  set_tests_properties(qt_shell PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# Desktop suites of the Qt services.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
add_executable(qt_services_probe qt_services_probe.cpp)
target_link_libraries(qt_services_probe PRIVATE quillane_options quillane_qt_services PkgConfig::XCB)

add_executable(qt_services_test qt_services_test.cpp)
target_link_libraries(qt_services_test PRIVATE quillane_options quillane_qt_services quillane_clipboard quillane_test_support
  quillane_sync quillane_recording_events Qt6::Widgets Qt6::DBus PkgConfig::XCB GTest::gtest)
target_include_directories(qt_services_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The sync engine's EventSink::emit meets Qt's emit keyword.
target_compile_definitions(qt_services_test PRIVATE QT_NO_KEYWORDS)
target_compile_definitions(qt_services_test PRIVATE QUILLANE_QT_SERVICES_PROBE="$<TARGET_FILE:qt_services_probe>"
  QUILLANE_SHORTCUTS_PORTAL="${CMAKE_CURRENT_SOURCE_DIR}/shortcuts_portal.py")
add_dependencies(qt_services_test qt_services_probe)
add_test(NAME qt_services COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with_desktop.sh $<TARGET_FILE:qt_services_test>)
set_tests_properties(qt_services PROPERTIES LABELS desktop TIMEOUT 300)

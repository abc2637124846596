# The data-control clipboard backend under a headless sway of the suite's own,
# with a selection owner of the tests' own that misbehaves on request.
add_executable(data_control_source data_control_source.c)
target_link_libraries(data_control_source PRIVATE quillane_data_control_protocols)

add_executable(wayland_clipboard_test wayland_clipboard_test.cpp)
target_link_libraries(wayland_clipboard_test PRIVATE quillane_options quillane_wayland_clipboard quillane_clipboard
  GTest::gtest GTest::gtest_main)
target_compile_definitions(wayland_clipboard_test PRIVATE
  QUILLANE_DATA_CONTROL_SOURCE="$<TARGET_FILE:data_control_source>")
add_dependencies(wayland_clipboard_test data_control_source)
add_test(NAME wayland_clipboard COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/with_sway.py
  $<TARGET_FILE:wayland_clipboard_test> --gtest_filter=-CompositorGone.*)
# Takes its compositor away.
add_test(NAME wayland_clipboard_compositor_gone COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/with_sway.py
  $<TARGET_FILE:wayland_clipboard_test> --gtest_filter=CompositorGone.*)
set_tests_properties(wayland_clipboard wayland_clipboard_compositor_gone PROPERTIES LABELS desktop TIMEOUT 180)

# quillane_qt_services: single instance, deep links, global shortcuts, start at login, updater, clipboard.
# (Deep links, start at login and the updater need no Qt: they are modules of src/framework/.)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET GLOBAL xcb xcb-keysyms)

add_library(quillane_qt_services STATIC
  single_instance.cpp single_instance.hpp
  x11_global_shortcuts.cpp x11_global_shortcuts.hpp
  portal_global_shortcuts.cpp portal_global_shortcuts.hpp
  global_shortcuts.cpp global_shortcuts.hpp
  shortcut_text.cpp shortcut_text.hpp
  qt_clipboard_backend.cpp qt_clipboard_backend.hpp)
target_link_libraries(quillane_qt_services
  PUBLIC quillane_options quillane_framework quillane_clipboard_backend quillane_desktop_services quillane_updater
         Qt6::Core Qt6::Gui Qt6::Network Qt6::DBus
  PRIVATE PkgConfig::XCB)

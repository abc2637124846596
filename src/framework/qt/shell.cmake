# quillane_qt_shell: app builder, windows, page serving, bridge, events, tray, notifications, process.
add_library(quillane_qt_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_impl.hpp
  ${CMAKE_CURRENT_LIST_DIR}/web_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_hub.hpp
  ${CMAKE_CURRENT_LIST_DIR}/page_scheme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.hpp
  ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp)
target_link_libraries(quillane_qt_shell
  PUBLIC quillane_options quillane_framework quillane_platform_linux
         Qt6::Widgets Qt6::Quick Qt6::WebEngineWidgets Qt6::WebChannel Qt6::DBus)
# Development builds load the pages from the development server, with the
# context menu (and with it the inspector) left on.
option(QUILLANE_DEV_PAGES "Load the pages from the development server" OFF)
if(QUILLANE_DEV_PAGES)
  target_compile_definitions(quillane_qt_shell PUBLIC QUILLANE_DEV_PAGES)
endif()
# "emit" is a member of EventSink: Qt's keyword macros stay off here (Q_EMIT, Q_SIGNALS).
target_compile_definitions(quillane_qt_shell PRIVATE QT_NO_KEYWORDS)

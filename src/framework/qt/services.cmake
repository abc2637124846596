# quillane_qt_services: single instance, deep links, global shortcuts, start at login, updater, clipboard.

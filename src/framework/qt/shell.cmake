# quillane_qt_shell: app builder, windows, page serving, bridge, events, tray, notifications, process.

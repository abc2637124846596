#pragma once
// setup: the start-up hook the framework calls once, on the main thread, when
// the event loop is ready and the hidden window "main" exists. It brings the
// empty AppState to its running form: config.json's path, the server URL, the
// device token and sync key, manual mode, start at login (switched on once,
// at the first start), the tray, the hotkeys, the main window (unless started
// with "--autostart"), the deep-link listener, and syncing when paired.
//
// Only the tray can make it fail; every other step falls back and goes on.
// AppState's lock is held from the path to manual mode (file, credential
// store and key derivation included): nothing else runs yet.
//
// Needs the managed AppState and DesktopServices with every service and the
// App handle set (run makes them).

#include "app/hotkey_windows.hpp"
#include "base/result.hpp"
#include "framework/shell.hpp"

namespace quillane::app {

Status setup(framework::Shell& shell, const Hotkeys& hotkeys);

}  // namespace quillane::app

#pragma once
// The framework services that need no Qt of their own, as plugins of the
// application builder: deep links, start at login, notifications, the
// updater and process control. Each builds on the main thread while the
// application is built, fills its member of DesktopServices and registers
// its page commands ("plugin:<area>|<command>"), which the capability admits.
// Single instance and global shortcuts are Qt's (main.cpp).
//
// The settings come from the application context, which run builds after it
// has registered the plugins and before the application (and so every
// build step) runs: the plugins read it through the reference they are given.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "framework/shell.hpp"

#include "context/app_context.hpp"

namespace quillane::app {

// Applies the process's own command line while the application is built (a
// "quillane" URL there is announced before any listener exists).
using ContextRef = const std::optional<context::AppContext>&;

std::unique_ptr<framework::Plugin> deep_link_plugin(std::shared_ptr<DesktopServices> services, ContextRef context);
// The XDG autostart entry whose Exec starts the program with "--autostart".
std::unique_ptr<framework::Plugin> autostart_plugin(std::shared_ptr<DesktopServices> services, ContextRef context);
// Desktop notifications are the shell's own (Shell::notify): nothing to build.
std::unique_ptr<framework::Plugin> notification_plugin();
// The updater over the program's HTTP client, with the context's endpoint,
// key and version; the program's test build passes test_build so that the
// environment may replace the endpoint and key (framework::with_test_overrides).
std::unique_ptr<framework::Plugin> updater_plugin(ContextRef context, bool test_build = false);
// Exit with a code (restart is the shell's own command).
std::unique_ptr<framework::Plugin> process_plugin();

}  // namespace quillane::app

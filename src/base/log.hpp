#pragma once
// One process-wide logging setup. Lines go to standard error in spdlog's
// default layout; the level filter comes from QUILLANE_LOG (default "warn"),
// in spdlog's syntax: a default level and/or per-target levels, e.g.
// "info" or "warn,vastrel_lib::sync=debug". QUILLANE_LOG_STYLE=never turns
// colours off ("always" forces them; the default colours a terminal only).
//
// Targets are module paths: lib() for start-up and the app core, sync() for
// the sync engine, backend() for the commands and service calls, hotkey() for
// the hotkey windows. Safe to call from any thread; init() runs once.

#include <memory>

#include <spdlog/logger.h>

namespace quillane::log {

inline constexpr const char* filter_variable = "QUILLANE_LOG";
inline constexpr const char* style_variable = "QUILLANE_LOG_STYLE";

// Creates the loggers and applies the filter. Idempotent; every accessor
// below calls it, so logging works even before start-up has run.
void init();

spdlog::logger& lib();      // "vastrel_lib"
spdlog::logger& sync();     // "vastrel_lib::sync"
spdlog::logger& backend();  // "vastrel_lib::backend"
spdlog::logger& hotkey();   // "vastrel_lib::hotkey"

}  // namespace quillane::log

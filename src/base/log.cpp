/*
 * Builds four named loggers that share one colour stderr sink, once, in a function-local static,
 * which C++ initialises once even under concurrent first calls. init and each accessor go through
 * loggers(), so whichever runs first does the setup.
 */
#include "base/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace quillane::log {
namespace {

struct Loggers {
    std::shared_ptr<spdlog::logger> lib, sync, backend, hotkey;
};

spdlog::color_mode colour_mode() {
    const char* style = std::getenv(style_variable);
    const std::string s = style ? style : "";
    if (s == "never") return spdlog::color_mode::never;
    if (s == "always") return spdlog::color_mode::always;
    // Unset, empty or any other value falls back to automatic.
    return spdlog::color_mode::automatic;
}

Loggers& loggers() {
    static Loggers instance = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour_mode());
        auto make = [&](const char* name) {
            auto logger = std::make_shared<spdlog::logger>(name, sink);
            // initialize_logger (not register_logger) so that the levels loaded
            // from the environment below apply to these loggers.
            spdlog::initialize_logger(logger);
            return logger;
        };
        spdlog::set_level(spdlog::level::warn);
        Loggers l{make("vastrel_lib"), make("vastrel_lib::sync"), make("vastrel_lib::backend"),
                  make("vastrel_lib::hotkey")};
        // Each logger gets warn explicitly, so the default holds when no filter is given.
        for (auto* lg : {&l.lib, &l.sync, &l.backend, &l.hotkey}) (*lg)->set_level(spdlog::level::warn);
        // An empty variable is treated as unset. load_levels runs after the loggers exist and
        // overrides warn per target.
        if (const char* filter = std::getenv(filter_variable); filter && *filter) {
            spdlog::cfg::helpers::load_levels(filter);
        }
        return l;
    }();
    return instance;
}

}  // namespace

void init() { (void)loggers(); }

spdlog::logger& lib() { return *loggers().lib; }
spdlog::logger& sync() { return *loggers().sync; }
spdlog::logger& backend() { return *loggers().backend; }
spdlog::logger& hotkey() { return *loggers().hotkey; }

}  // namespace quillane::log

#include "app/run.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/app_config.hpp"
#include "app/main_window.hpp"
#include "app/plugins.hpp"
#include "app/second_start.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "context/app_context.hpp"
#include "core/app_state.hpp"
#include "core/hotkeys.hpp"

namespace quillane::app {
namespace {

inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
// The exit code of a fatal end, as the program has always ended on a fatal error.
inline constexpr int fatal_exit_code = 101;
#ifdef QUILLANE_TESTING
inline constexpr bool test_build = true;
#else
inline constexpr bool test_build = false;
#endif

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::exit(fatal_exit_code);
}

// The page's end of a command call for the dispatcher.
class BridgeReply final : public commands::ReplyHandle {
public:
    explicit BridgeReply(std::shared_ptr<framework::Reply> reply) : reply_(std::move(reply)) {}
    void resolve(std::string json_value) override { reply_->resolve(std::move(json_value)); }
    void reject(std::string error_text) override { reply_->reject(std::move(error_text)); }

private:
    std::shared_ptr<framework::Reply> reply_;
};

struct ContextJob {
    std::optional<context::AppContext> context;
    std::string error;
};

void* context_builder_thread(void* arg) {
    auto& job = *static_cast<ContextJob*>(arg);
    try {
#ifdef QUILLANE_TESTING
        // Test builds only: the desktop tests see the fatal end of a context
        // that cannot be built, which the real one never is.
        if (const char* fail = std::getenv("QUILLANE_TEST_FAIL_CONTEXT"); fail && *fail) {
            job.error = fail;
            return nullptr;
        }
#endif
        job.context = context::build_app_context(context::built_page_table());
    } catch (const std::exception& e) {
        job.error = e.what();
    }
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
context::AppContext build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_thread_stack);
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, context_builder_thread, &job);
    pthread_attr_destroy(&attr);
    if (started != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
    pthread_join(thread, nullptr);
    if (!job.context) fatal("building the application context failed: " + job.error);
    return std::move(*job.context);
}

}  // namespace

int run(int argc, char** argv, const DesktopPlatform& platform) {
    log::init();
    platform::set_credential_store(platform.credential_store());

    const Hotkeys hotkeys{hotkeys::POPUP_SHORTCUT, hotkeys::HISTORY_SHORTCUT, hotkeys::MANUAL_SYNC_SHORTCUT};
    // Filled in step 7, read by the plugins when the application is built.
    std::optional<context::AppContext> context;
    auto services = std::make_shared<DesktopServices>();

    framework::AppBuilder builder;
    builder.plugin(platform.single_instance(std::string(context::app_identifier),
                                            [](framework::Shell& shell, std::vector<std::string> args,
                                               std::string cwd) { handle_second_instance(shell, args, cwd); }));
    builder.plugin(deep_link_plugin(services, context));
    builder.plugin(platform.global_shortcuts(
        services,
        [hotkeys](framework::Shell& shell, const framework::Shortcut& s) {
            handle_shortcut(shell, hotkeys, s, ShortcutState::pressed);
        },
        [hotkeys](const framework::Shortcut& s) { return hotkey_description(hotkeys, s); }));
    builder.plugin(autostart_plugin(services, context));
    builder.plugin(notification_plugin());
    builder.plugin(updater_plugin(context, test_build));
    builder.plugin(process_plugin());

    auto state = state::make_state();
    builder.manage<state::SharedState>(state);
    builder.manage<DesktopServices>(services);

    builder.invoke_handler([services, state](std::string_view, std::string_view command, json::Value args,
                                             std::shared_ptr<framework::Reply> reply) {
        // Only before setup has made the handle (no page can call that early).
        if (!services->app) return false;
        commands::CommandCall call{std::string(command), std::move(args), std::make_unique<BridgeReply>(reply)};
        return commands::invoke_handler(services->app, state, call);
    });
    builder.setup([services, hotkeys, &platform](framework::Shell& shell) {
        services->clipboard = platform.clipboard();
        services->url_opener = platform.url_opener();
        services->app = make_app_handle(shell, *services);
        return setup(shell, hotkeys);
    });
    builder.on_window_event(handle_window_event);

    context = build_context_on_thread();

    auto app_config = framework_config(*context);
#ifdef QUILLANE_TESTING
    // Test builds only: the benchmarks and desktop tests see the hidden
    // page's discard without waiting its minute.
    if (const char* delay = std::getenv("QUILLANE_TEST_DISCARD_DELAY_MS"); delay && *delay)
        app_config.discard_delay = std::chrono::milliseconds(std::strtoll(delay, nullptr, 10));
#endif
    auto exit_code = builder.run(argc, argv, std::move(app_config), [](framework::Shell&, framework::RunEvent) {});
    if (!exit_code) fatal("error while running Quillane: " + exit_code.error());
    return *exit_code;
}

}  // namespace quillane::app

/*
 * Makes each service plugin as a SimplePlugin, a name plus a closure that the builder runs on the
 * shell. The closures capture the context by reference, so they dereference it only when they
 * build; run fills it after making the plugins and before building them. Building fills the
 * matching DesktopServices member and registers page commands. Those commands finish their replies
 * either directly or through answer, which maps a string result to resolve and an error to reject.
 */
#include "app/plugins.hpp"

#include <functional>

#include "app/deep_link.hpp"
#include "core/http_client.hpp"
#include "core/update_http.hpp"
#include "framework/updater.hpp"
#include "framework/xdg_autostart.hpp"

namespace quillane::app {
namespace {

// A plugin made of a name and a build step.
class SimplePlugin final : public framework::Plugin {
public:
    SimplePlugin(std::string name, std::function<Status(framework::Shell&)> build)
        : name_(std::move(name)), build_(std::move(build)) {}
    std::string_view name() const override { return name_; }
    // An empty build step succeeds without doing anything; the notification plugin relies on this.
    Status build(framework::Shell& shell) override { return build_ ? build_(shell) : Status{}; }

private:
    std::string name_;
    std::function<Status(framework::Shell&)> build_;
};

// The string is passed to resolve as the reply's JSON value; an error is passed to reject as its
// text.
void answer(framework::Reply& reply, Result<std::string> result) {
    if (result) {
        reply.resolve(std::move(*result));
    } else {
        reply.reject(result.error());
    }
}

}  // namespace

std::unique_ptr<framework::Plugin> deep_link_plugin(std::shared_ptr<DesktopServices> services, ContextRef context) {
    return std::make_unique<SimplePlugin>("deep-link", [services, &context](framework::Shell& shell) {
        // Stored in services first, so handle_second_instance can later reach the same DeepLinks
        // through DesktopServices.
        services->deep_links = std::make_shared<framework::DeepLinks>(context->deep_link_schemes, shell.events());
        auto deep_links = services->deep_links;
        // The command holds its own shared pointer to the service and reads AppState from the
        // shell at each call.
        shell.register_command("plugin:deep-link|get_current", [deep_links, &shell](framework::PluginCall call) {
            auto state = required_state<state::SharedState>(shell);
            call.reply->resolve(current_link_json(*state, deep_links->current()));
        });
        (void)deep_links->handle_arguments(shell.args());
        return Status{};
    });
}

std::unique_ptr<framework::Plugin> autostart_plugin(std::shared_ptr<DesktopServices> services, ContextRef context) {
    return std::make_unique<SimplePlugin>("autostart", [services, &context](framework::Shell& shell) {
        auto autostart = std::make_shared<framework::XdgAutostart>(context->product_name);
        services->autostart = autostart;
        // Registers "plugin:autostart|enable", "|disable" and "|is_enabled", all routed to one
        // framework function by name; each element is a string literal, so capturing the pointer
        // stays valid after the loop.
        for (const char* command : {"enable", "disable", "is_enabled"}) {
            shell.register_command(std::string("plugin:autostart|") + command,
                                   [autostart, command](framework::PluginCall call) {
                                       answer(*call.reply, framework::autostart_plugin_command(*autostart, command));
                                   });
        }
        return Status{};
    });
}

std::unique_ptr<framework::Plugin> notification_plugin() {
    return std::make_unique<SimplePlugin>("notification", nullptr);
}

std::unique_ptr<framework::Plugin> updater_plugin(ContextRef context, bool test_build) {
    return std::make_unique<SimplePlugin>("updater", [&context, test_build](framework::Shell& shell) {
        framework::UpdaterSettings settings;
        settings.endpoints = context->updater_endpoints;
        settings.pubkey = context->updater_pubkey;
        settings.current_version = context->version;
        settings.self_update = context->self_update;
        // Only test builds pass their settings through the environment overrides; the result
        // replaces the settings whole.
        if (test_build) settings = framework::with_test_overrides(std::move(settings));
        // One Updater, on the program's HTTP client, is shared by both commands.
        auto updater = std::make_shared<framework::Updater>(settings, http::make_update_transport(http::http_client()));
        shell.register_command("plugin:updater|check", [&shell, updater](framework::PluginCall call) {
            // The reply pointer is copied into the completion callback, so the check can be
            // answered even after this handler has returned.
            auto reply = call.reply;
            framework::updater_check(shell.runtime(), updater,
                                     [reply](Result<std::string> result) { answer(*reply, std::move(result)); });
        });
        shell.register_command("plugin:updater|download_and_install", [&shell, updater](framework::PluginCall call) {
            auto reply = call.reply;
            // Progress messages go out through the call's channel with their id; a failed send is
            // ignored.
            auto channel = call.channel;
            framework::updater_download_and_install(
                shell.runtime(), updater, call.args,
                [channel](std::int64_t id, std::string message) { (void)channel(id, std::move(message)); },
                [reply](Result<std::string> result) { answer(*reply, std::move(result)); }, shell.events());
        });
        return Status{};
    });
}

std::unique_ptr<framework::Plugin> process_plugin() {
    return std::make_unique<SimplePlugin>("process", [](framework::Shell& shell) {
        shell.register_command("plugin:process|exit", [&shell](framework::PluginCall call) {
            const auto code = call.args.find("code");
            // Only an integer "code" is used: {"code": 3} exits with 3, while {"code": "3"} or a
            // missing code exits with 0.
            const int exit_code = code != call.args.end() && code->is_number_integer() ? code->get<int>() : 0;
            // The page's call is answered with JSON null before the shell exits.
            call.reply->resolve("null");
            shell.exit(exit_code);
        });
        return Status{};
    });
}

}  // namespace quillane::app

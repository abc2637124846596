#include "app/app_config.hpp"

#include "framework/updater.hpp"
#include "sync/control.hpp"

namespace quillane::app {

framework::AppConfig framework_config(const context::AppContext& context) {
    framework::AppConfig config;
    config.product_name = context.product_name;
    config.version = context.version;
    config.identifier = context.identifier;
    // The installed hicolor icons and the desktop entry's Icon carry the package's name.
    config.icon_name = context.package.package_name;
    for (const auto& declared : context.windows) {
        framework::WindowConfig window;
        window.label = declared.label;
        window.url = declared.url;
        window.title = declared.title;
        window.width = declared.width;
        window.height = declared.height;
        window.min_width = declared.min_width;
        window.min_height = declared.min_height;
        window.visible = declared.visible;
        window.resizable = declared.resizable;
        window.decorations = declared.decorations;
        window.always_on_top = declared.always_on_top;
        window.centered = declared.center;
        window.focus = declared.focus;
        window.skip_taskbar = declared.skip_taskbar;
        config.windows.push_back(std::move(window));
    }
    const context::PageTable* pages = context.pages;
    config.pages.serve = [pages](std::string_view path) -> std::optional<framework::ServedPage> {
        auto served = context::serve(*pages, path);
        if (!served) return std::nullopt;
        return framework::ServedPage{std::move(served->path), std::move(served->mime), std::move(served->body),
                                     served->is_document};
    };
    // Pages from the development server carry their own inline scripts, which
    // hash sources would switch off (see policy_for_page).
    const std::string csp = context.csp;
    const bool development = context.development_build;
    config.pages.policy = [pages, csp, development](std::string_view page_path) {
        return development ? csp : context::policy_for_page(csp, *pages, page_path);
    };
    config.capability = [](std::string_view label, bool local_page, std::string_view command) {
        auto decision = context::decide_plugin_call(label, local_page, command);
        return framework::CallDecision{decision.allowed, std::move(decision.refusal)};
    };
    config.window_icon_rgba.assign(context.icon.rgba.begin(), context.icon.rgba.end());
    config.window_icon_width = context.icon.width;
    config.window_icon_height = context.icon.height;
    config.dev_url = context.dev_url;
    // The main page is made at the first show and reloaded after a discard:
    // the card of a rejected device token stands until a new session starts;
    // the banner of an unreadable item waits until the window has shown it;
    // an update's download shows on a page made during it or after it.
    config.late_events = {{std::string(sync::event::auth_error), framework::LateDelivery::Standing},
                          {std::string(sync::event::e2e_mismatch), framework::LateDelivery::Unseen},
                          {std::string(framework::update_download_event), framework::LateDelivery::Standing}};
    return config;
}

}  // namespace quillane::app

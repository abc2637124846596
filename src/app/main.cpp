// The program's entry point, and the one file of the app layer that sees the
// framework's Qt side: it gives run the services that only Qt can make (the
// single-instance socket, global shortcuts (X11 grabs or the desktop portal),
// the QClipboard backend) and the Linux platform parts (on a Wayland
// compositor with data-control, the clipboard backend on that protocol).

#include <QDir>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "base/log.hpp"
#include "context/app_context.hpp"
#include "framework/qt/global_shortcuts.hpp"
#include "framework/qt/qt_clipboard_backend.hpp"
#include "framework/qt/single_instance.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "platform/linux/wayland_data_control.hpp"
#include "platform/linux/xdg_url_opener.hpp"

namespace {

using quillane::Status;
using quillane::app::DesktopPlatform;
using quillane::app::DesktopServices;
namespace framework = quillane::framework;
namespace qt = quillane::framework::qt;

class SingleInstancePlugin final : public framework::Plugin {
public:
    SingleInstancePlugin(std::string identifier, DesktopPlatform::SecondStart second_start)
        : identifier_(std::move(identifier)), second_start_(std::move(second_start)) {}
    std::string_view name() const override { return "single-instance"; }

    Status build(framework::Shell& shell) override {
        qt::SingleInstance::Role role = qt::SingleInstance::Role::first;
        auto started = qt::SingleInstance::start(
            identifier_, shell.args(), QDir::currentPath().toStdString(),
            [this, &shell](std::vector<std::string> argv, std::string cwd) {
                second_start_(shell, std::move(argv), std::move(cwd));
            },
            &role);
        if (!started) return quillane::Error{started.error()};
        if (role == qt::SingleInstance::Role::forwarded) shell.exit(0);
        instance_ = std::move(*started);
        return {};
    }
    void stop() override { instance_.reset(); }

private:
    std::string identifier_;
    DesktopPlatform::SecondStart second_start_;
    std::unique_ptr<qt::SingleInstance> instance_;
};

class GlobalShortcutsPlugin final : public framework::Plugin {
public:
    GlobalShortcutsPlugin(std::shared_ptr<DesktopServices> services, DesktopPlatform::Press on_press,
                          DesktopPlatform::Describe describe)
        : services_(std::move(services)), on_press_(std::move(on_press)), describe_(std::move(describe)) {}
    std::string_view name() const override { return "global-shortcut"; }

    Status build(framework::Shell& shell) override {
        services_->shortcuts = qt::make_global_shortcuts(
            [this, &shell](const framework::Shortcut& shortcut) { on_press_(shell, shortcut); }, describe_,
            std::string(quillane::context::app_identifier));
        return {};
    }
    // The grabs are released on Qt's display connection, so the service must
    // go before the Qt application does; the App handle holds it too (and the
    // QClipboard backend), and the run's callbacks keep the services alive
    // beyond the loop.
    void stop() override {
        services_->app.reset();
        services_->clipboard.reset();
        services_->shortcuts.reset();
    }

private:
    std::shared_ptr<DesktopServices> services_;
    DesktopPlatform::Press on_press_;
    DesktopPlatform::Describe describe_;
};

DesktopPlatform qt_platform() {
    DesktopPlatform platform;
    platform.single_instance = [](std::string identifier, DesktopPlatform::SecondStart second_start) {
        return std::make_unique<SingleInstancePlugin>(std::move(identifier), std::move(second_start));
    };
    platform.global_shortcuts = [](std::shared_ptr<DesktopServices> services, DesktopPlatform::Press on_press,
                                   DesktopPlatform::Describe describe) {
        return std::make_unique<GlobalShortcutsPlugin>(std::move(services), std::move(on_press), std::move(describe));
    };
    platform.clipboard = []() -> std::shared_ptr<quillane::platform::ClipboardBackend> {
        // The program itself runs on Xwayland there: Qt's clipboard would
        // see only X11 clients' copies and what Xwayland's bridge passes.
        if (qt::wayland_session()) {
            if (auto data_control = quillane::platform::linux_desktop::WaylandDataControl::connect()) {
                quillane::log::lib().info("clipboard through the compositor's {}", data_control->protocol());
                return data_control;
            }
        }
        return std::make_shared<qt::QtClipboardBackend>();
    };
    platform.url_opener = [] { return std::make_shared<quillane::platform::XdgUrlOpener>(); };
    platform.credential_store = [] {
        return std::make_shared<quillane::platform::linux_desktop::SecretServiceStore>();
    };
    return platform;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Blocks of a megabyte and more (a 4K image's 33 MB of pixels, its PNG,
    // a clipboard transfer) get mappings of their own, unmapped when freed.
    // glibc would raise this threshold after the first such free, and the
    // next images' buffers would then leave resident holes in the heaps:
    // about 20 MB more for every new image absorbed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    return quillane::app::run(argc, argv, qt_platform());
}

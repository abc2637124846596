/*
 * Builds a tray icon from a config of raw RGBA pixels, a menu list and callbacks. create checks
 * the pixel buffer against the stated size and only then constructs. The constructor turns the
 * pixels into an icon, fills the menu, wires each action and each icon activation to the config's
 * callbacks, and shows the icon. The object owns the menu, and owns the tray icon as its Qt
 * parent.
 */
#include "framework/qt/tray.hpp"

#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "base/log.hpp"

namespace quillane::framework::qt {

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayConfig config) {
    // Four bytes per pixel: a 16x16 icon needs exactly 1024 bytes, so 1023 or 1025 bytes are
    // refused before any Qt object is made.
    if (config.width <= 0 || config.height <= 0 ||
        config.rgba.size() != static_cast<std::size_t>(config.width) * static_cast<std::size_t>(config.height) * 4)
        return fail("invalid tray icon: " + std::to_string(config.rgba.size()) + " bytes for " +
                    std::to_string(config.width) + "x" + std::to_string(config.height) + " pixels");
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        log::lib().warn("no system tray yet; the icon appears when one starts");
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(config)));
}

TrayIcon::TrayIcon(TrayConfig config) : config_(std::move(config)), menu_(std::make_unique<QMenu>()) {
    // The QImage only wraps the config's bytes; copy() gives it pixels of its own.
    const QImage image =
        QImage(config_.rgba.data(), config_.width, config_.height, config_.width * 4, QImage::Format_RGBA8888).copy();
    QIcon qicon(QPixmap::fromImage(image));
    qicon.setIsMask(config_.icon_as_template);

    for (const auto& item : config_.menu) {
        // No accelerators: a "&" in the text is shown as it is.
        QAction* action = menu_->addAction(QString::fromStdString(item.text).replace('&', QStringLiteral("&&")));
        action->setEnabled(item.enabled);
        // Each action keeps its item's id by value, and the callback is checked at each click, so
        // an empty one makes the click do nothing.
        connect(action, &QAction::triggered, this, [this, id = item.id] {
            if (config_.on_menu_event) config_.on_menu_event(id);
        });
    }

    icon_ = new QSystemTrayIcon(qicon, this);
    if (!config_.menu.empty()) icon_->setContextMenu(menu_.get());
    if (config_.tooltip) icon_->setToolTip(QString::fromStdString(*config_.tooltip));
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        TrayEvent event;
        switch (reason) {
        case QSystemTrayIcon::Trigger: event.button = MouseButton::Left; break;
        case QSystemTrayIcon::Context: event.button = MouseButton::Right; break;
        case QSystemTrayIcon::MiddleClick: event.button = MouseButton::Middle; break;
        case QSystemTrayIcon::DoubleClick: event.kind = TrayEvent::Kind::DoubleClick; break;
        // Any other activation reason gives no event at all.
        default: return;
        }
        // The menu opens before the program's callback runs.
        if (reason == QSystemTrayIcon::Trigger && config_.menu_on_left_click && !config_.menu.empty())
            menu_->popup(QCursor::pos());
        if (config_.on_tray_event) config_.on_tray_event(event);
    });
    icon_->show();
}

TrayIcon::~TrayIcon() {
    // The icon refers to the menu: it goes first.
    delete icon_;
}

}  // namespace quillane::framework::qt

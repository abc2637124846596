/*
 * Sends one Notify call to the notification service on the session bus and waits for its answer,
 * turning a missing bus or an error reply into a failed Status.
 */
#include "framework/qt/notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace quillane::framework::qt {

Status show_notification(std::string_view app_name, std::string_view icon_name, std::string_view title,
                         std::string_view body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return fail("no session bus: " + bus.lastError().message().toStdString());
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const auto text = [](std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); };
    // Notify's arguments in order: app name, replaces id 0 (a new notification), icon, summary,
    // body, no actions, no hints, and expire timeout -1 (the server's default).
    call << text(app_name) << 0u << text(icon_name) << text(title) << text(body) << QStringList() << QVariantMap()
         << -1;
    const QDBusMessage answer =
        bus.call(call, QDBus::Block, static_cast<int>(std::chrono::milliseconds(notify_timeout).count()));
    // A call that runs past the timeout also comes back as an error message, so it fails here too.
    if (answer.type() == QDBusMessage::ErrorMessage)
        return fail(answer.errorName().toStdString() + ": " + answer.errorMessage().toStdString());
    return {};
}

}  // namespace quillane::framework::qt

#pragma once
// System-wide hotkeys through the desktop portal's GlobalShortcuts interface
// (org.freedesktop.portal.GlobalShortcuts on the session bus), for Wayland
// sessions, where no client can grab keys itself.
//
// - The portal binds shortcuts per session, once: the set of registered
//   combinations is bound as a whole in a session of its own. A change of the
//   set (the manual-mode hotkey coming or going) closes the session and binds
//   the new set in a new one; the registrations of one turn of the event loop
//   are bound together, so start-up asks the desktop once.
// - The desktop decides: it may ask the user to confirm, or bind another
//   trigger than the preferred one. The calls never wait for that; a refusal
//   or a combination left unbound is one debug line naming the combination
//   and why.
// - Presses are the portal's Activated signal for a bound id of the current
//   session; they reach the handler on the main thread. Deactivated (the
//   release) is not acted on.
// - The portal knows the program by its app id, which must name its installed
//   desktop entry; where the portal offers it, the app id is also registered
//   with the host registry first.

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/services.hpp"

namespace quillane::framework::qt {

// What a shortcut does, in words for the desktop's settings.
using ShortcutDescription = std::function<std::string(const Shortcut& shortcut)>;

class PortalGlobalShortcuts final : public QObject, public GlobalShortcuts {
    Q_OBJECT
public:
    // Whether the session bus offers the interface. Waits at most `timeout`
    // (a portal that is only activatable has to start first). Main thread.
    static bool offered(const std::string& app_id, std::chrono::milliseconds timeout);

    // Main thread, after the QCoreApplication exists.
    PortalGlobalShortcuts(std::function<void(const Shortcut&)> on_press, ShortcutDescription describe);
    ~PortalGlobalShortcuts() override;

    Status register_shortcut(const Shortcut& shortcut) override;
    Status unregister_shortcut(const Shortcut& shortcut) override;

    // The portal's id of a combination ("hotkey-1003e" for 0x1003E).
    static QString shortcut_id(const Shortcut& shortcut);

private Q_SLOTS:
    void on_response(uint response, const QVariantMap& results, const QDBusMessage& message);
    void on_activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                      const QVariantMap& options);

private:
    void schedule_bind();
    void bind();
    void close_session();
    // Listens for the Response of the request with this token; its path.
    QString expect_response(const QString& token);
    void bind_in(const QString& session);
    // Sends a call whose answer is a Response on *request's path.
    void send_request(const QDBusMessage& call, QString* request, std::string failure);
    void log_unbound(const std::vector<Shortcut>& shortcuts, const std::string& why) const;

    std::function<void(const Shortcut&)> on_press_;
    ShortcutDescription describe_;
    QString sender_path_;  // the bus's unique name as the portal writes it in paths
    std::vector<Shortcut> wanted_;
    std::vector<Shortcut> binding_;  // the set of the current session (bound or being bound)
    bool bind_scheduled_ = false;
    std::uint64_t round_ = 0;  // each bind's requests carry its round in their tokens
    QString session_;          // the current session's handle, once created
    QString create_request_;
    QString bind_request_;
};

}  // namespace quillane::framework::qt

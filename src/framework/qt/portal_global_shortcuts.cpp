/*
 * Binds the program's hotkeys through the desktop portal's GlobalShortcuts interface over D-Bus.
 * Registrations only edit wanted_ and schedule one deferred bind. bind closes any session and
 * starts a round: CreateSession, whose Response carries a session handle, then BindShortcuts in
 * that session, whose Response lists what the desktop bound. Each answer arrives as a Response
 * signal on a path built from the bus name and a per-round token. on_response matches it against
 * create_request_ and bind_request_, and round_ lets errors of replaced rounds be ignored.
 * Activated signals of the current session map back to shortcuts by id.
 */
#include "framework/qt/portal_global_shortcuts.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QList>
#include <QTimer>

#include <algorithm>
#include <exception>

#include "base/log.hpp"
#include "framework/qt/shortcut_text.hpp"

namespace {

// One entry of BindShortcuts' a(sa{sv}): the id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

}  // namespace

// Lets Qt's meta-type system carry PortalShortcut, which the qDBusRegisterMetaType calls in the
// constructor need.
Q_DECLARE_METATYPE(PortalShortcut)

namespace quillane::framework::qt {
namespace {

const QString portal_service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portal_path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcuts_interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString request_interface = QStringLiteral("org.freedesktop.portal.Request");

// A bound set is never larger than the program's hotkeys; a reply listing
// more is not read further.
constexpr int max_listed_shortcuts = 64;

// Response 1 is the user's cancel. Any other nonzero code, for example 2, gives "the desktop
// portal refused it (response 2)".
std::string response_text(uint response) {
    switch (response) {
    case 1: return "the user declined it";
    default: return "the desktop portal refused it (response " + std::to_string(response) + ")";
    }
}

std::vector<PortalShortcut> listed_shortcuts(const QVariant& value) {
    std::vector<PortalShortcut> out;
    // Anything but an array, such as a missing "shortcuts" entry, gives no entries, so every
    // shortcut then counts as unbound.
    if (!value.canConvert<QDBusArgument>()) return out;
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::ArrayType) return out;
    argument.beginArray();
    while (!argument.atEnd() && out.size() < max_listed_shortcuts) {
        PortalShortcut entry;
        argument >> entry;
        out.push_back(std::move(entry));
    }
    argument.endArray();
    return out;
}

}  // namespace

bool PortalGlobalShortcuts::offered(const std::string& app_id, std::chrono::milliseconds timeout) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each blocking call gets what is left of the one timeout, at least 1 ms, so the value stays
    // positive even once the deadline has passed.
    const auto left = [&] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(ms.count(), 1));
    };
    // A portal that is neither running nor activatable ends the probe at once.
    if (!bus.interface()->isServiceRegistered(portal_service) &&
        !bus.interface()->activatableServiceNames().value().contains(portal_service))
        return false;
    // Portals from 1.19 on learn a host program's app id this way (before any
    // other call); older ones answer with an unknown interface.
    QDBusMessage registration = QDBusMessage::createMethodCall(portal_service, portal_path,
                                                               QStringLiteral("org.freedesktop.host.portal.Registry"),
                                                               QStringLiteral("Register"));
    // The registration's answer, error or not, is ignored; only the version property decides.
    registration << QString::fromStdString(app_id) << QVariantMap();
    (void)bus.call(registration, QDBus::Block, left());

    QDBusMessage get = QDBusMessage::createMethodCall(
        portal_service, portal_path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << shortcuts_interface << QStringLiteral("version");
    const QDBusMessage answer = bus.call(get, QDBus::Block, left());
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return false;
    // The property arrives wrapped in a variant. Version 0, or a value toUInt cannot read (it then
    // gives 0), means not offered.
    return answer.arguments().first().value<QDBusVariant>().variant().toUInt() >= 1;
}

QString PortalGlobalShortcuts::shortcut_id(const Shortcut& shortcut) {
    // Ids are the shortcut's id in hex, so id 26 gives "hotkey-1a"; these are the names that the
    // bind reply and Activated use.
    return QStringLiteral("hotkey-") + QString::number(shortcut.id, 16);
}

PortalGlobalShortcuts::PortalGlobalShortcuts(std::function<void(const Shortcut&)> on_press,
                                             ShortcutDescription describe)
    : on_press_(std::move(on_press)), describe_(std::move(describe)) {
    // Both the struct and its list must be registered before BindShortcuts can marshal the list in
    // bind_in.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // ":1.42" is written "1_42" in the portal's request and session paths.
    sender_path_ = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    // Activated is taken for every session; on_activated keeps only the current one's.
    bus.connect(portal_service, portal_path, shortcuts_interface, QStringLiteral("Activated"), this,
                SLOT(on_activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() { close_session(); }

Status PortalGlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
    // A duplicate is refused before it reaches wanted_, which therefore never holds two equal
    // shortcuts.
    if (std::find(wanted_.begin(), wanted_.end(), shortcut) != wanted_.end()) {
        const std::string why = shortcut_text(shortcut) + " is already registered";
        log::hotkey().debug("global shortcut not registered: {}", why);
        return fail(why);
    }
    wanted_.push_back(shortcut);
    schedule_bind();
    return {};
}

Status PortalGlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
    const auto it = std::find(wanted_.begin(), wanted_.end(), shortcut);
    if (it == wanted_.end()) return fail(shortcut_text(shortcut) + " is not registered");
    wanted_.erase(it);
    schedule_bind();
    return {};
}

void PortalGlobalShortcuts::schedule_bind() {
    // Several changes in one pass of the event loop coalesce into one bind.
    if (bind_scheduled_) return;
    bind_scheduled_ = true;
    // A 0 ms single shot runs bind on a later event-loop pass; with this as context, the call is
    // dropped if the object is gone.
    QTimer::singleShot(0, this, [this] { bind(); });
}

void PortalGlobalShortcuts::bind() {
    bind_scheduled_ = false;
    if (wanted_ == binding_ && !session_.isEmpty()) return;  // the set came back to what is bound
    // Any other change means a new session: the old one is closed and its pending requests
    // forgotten, so their late Responses match nothing.
    close_session();
    if (wanted_.empty()) return;
    // binding_ is the set this round is binding, and afterwards the set that is bound;
    // on_activated and the logs read it.
    binding_ = wanted_;
    ++round_;
    const QString round = QString::number(round_);
    // The Response path is known from handle_token before the call, so the signal is subscribed
    // before any answer can arrive.
    create_request_ = expect_response(QStringLiteral("quillane_create_") + round);
    QDBusMessage call = QDBusMessage::createMethodCall(portal_service, portal_path, shortcuts_interface,
                                                       QStringLiteral("CreateSession"));
    call << QVariantMap{{QStringLiteral("handle_token"), QStringLiteral("quillane_create_") + round},
                        {QStringLiteral("session_handle_token"), QStringLiteral("quillane_") + round}};
    send_request(call, &create_request_, "the desktop portal could not create a session: ");
}

void PortalGlobalShortcuts::bind_in(const QString& session) {
    QList<PortalShortcut> shortcuts;
    for (const auto& s : binding_) {
        // describe_ gives the text the desktop shows; the preferred trigger is left out when
        // portal_trigger has none for a shortcut.
        QVariantMap properties{{QStringLiteral("description"), QString::fromStdString(describe_(s))}};
        if (const std::string trigger = portal_trigger(s); !trigger.empty())
            properties.insert(QStringLiteral("preferred_trigger"), QString::fromStdString(trigger));
        shortcuts.push_back(PortalShortcut{shortcut_id(s), properties});
    }
    const QString token = QStringLiteral("quillane_bind_") + QString::number(round_);
    bind_request_ = expect_response(token);
    QDBusMessage call = QDBusMessage::createMethodCall(portal_service, portal_path, shortcuts_interface,
                                                       QStringLiteral("BindShortcuts"));
    // BindShortcuts takes the session handle, the shortcuts, a parent window (empty: none) and the
    // options.
    call << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(shortcuts) << QString()
         << QVariantMap{{QStringLiteral("handle_token"), token}};
    send_request(call, &bind_request_, "the desktop portal could not bind it: ");
}

void PortalGlobalShortcuts::send_request(const QDBusMessage& call, QString* request, std::string failure) {
    // The answer comes as the request's Response; a call the portal rejects
    // outright never gets one.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request, failure = std::move(failure), round = round_](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (w->isError() && round == round_ && !request->isEmpty()) {
                    // Once cleared, a Response that still arrives for this request is no longer
                    // taken as this round's.
                    request->clear();
                    log_unbound(binding_, failure + w->error().message().toStdString());
                }
            });
}

QString PortalGlobalShortcuts::expect_response(const QString& token) {
    // For sender 1_42 in round 3 this gives
    // /org/freedesktop/portal/desktop/request/1_42/quillane_create_3.
    const QString path =
        QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender_path_ + QLatin1Char('/') + token;
    QDBusConnection::sessionBus().connect(portal_service, path, request_interface, QStringLiteral("Response"), this,
                                          SLOT(on_response(uint, QVariantMap, QDBusMessage)));
    return path;
}

void PortalGlobalShortcuts::on_response(uint response, const QVariantMap& results, const QDBusMessage& message) {
    const QString path = message.path();
    // A Response is used once: its subscription is dropped first, whatever it says.
    QDBusConnection::sessionBus().disconnect(portal_service, path, request_interface, QStringLiteral("Response"), this,
                                             SLOT(on_response(uint, QVariantMap, QDBusMessage)));
    // The session handle may come as an object path or as a string; both give its path text.
    const QString session = results.value(QStringLiteral("session_handle")).canConvert<QDBusObjectPath>()
                                ? results.value(QStringLiteral("session_handle")).value<QDBusObjectPath>().path()
                                : results.value(QStringLiteral("session_handle")).toString();
    if (!create_request_.isEmpty() && path == create_request_) {
        create_request_.clear();
        // Success without a session handle is treated as a failure too.
        if (response != 0 || session.isEmpty()) {
            log_unbound(binding_, response != 0 ? response_text(response) : "the desktop portal gave no session");
            return;
        }
        session_ = session;
        bind_in(session_);
    } else if (!bind_request_.isEmpty() && path == bind_request_) {
        bind_request_.clear();
        if (response != 0) {
            log_unbound(binding_, response_text(response));
            return;
        }
        std::vector<Shortcut> unbound;
        std::vector<Shortcut> without_trigger;
        const auto listed = listed_shortcuts(results.value(QStringLiteral("shortcuts")));
        // Each shortcut of the round is looked up by id in the reply. If it is absent, it is
        // unbound. If it is present with an empty trigger_description, it is bound to no key.
        for (const auto& s : binding_) {
            const auto entry = std::find_if(listed.begin(), listed.end(),
                                            [&](const PortalShortcut& p) { return p.id == shortcut_id(s); });
            if (entry == listed.end()) unbound.push_back(s);
            else if (entry->properties.value(QStringLiteral("trigger_description")).toString().isEmpty())
                without_trigger.push_back(s);
        }
        // An empty list logs nothing, so a fully bound set leaves no lines.
        log_unbound(unbound, "the desktop did not bind it");
        log_unbound(without_trigger, "the desktop bound it to no key yet (its shortcut settings can)");
    } else if (!session.isEmpty()) {
        // A session of a round that a later change replaced.
        QDBusConnection::sessionBus().send(QDBusMessage::createMethodCall(
            portal_service, session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")));
    }
}

void PortalGlobalShortcuts::on_activated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                         const QVariantMap&) {
    // Signals of any other session, such as one already closed, are ignored.
    if (session_.isEmpty() || session.path() != session_) return;
    const auto hit =
        std::find_if(binding_.begin(), binding_.end(), [&](const Shortcut& s) { return shortcut_id(s) == id; });
    if (hit == binding_.end()) return;
    const Shortcut pressed = *hit;  // the handler may change the registrations
    // A throwing handler is logged, and the exception does not leave the D-Bus slot.
    try {
        if (on_press_) on_press_(pressed);
    } catch (const std::exception& e) {
        log::lib().error("shortcut handler failed: {}", e.what());
    }
}

void PortalGlobalShortcuts::close_session() {
    if (!session_.isEmpty())
        QDBusConnection::sessionBus().send(QDBusMessage::createMethodCall(
            portal_service, session_, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")));
    // With the requests cleared, a Response still on its way matches neither of them, and a
    // session it carries is closed by on_response.
    session_.clear();
    create_request_.clear();
    bind_request_.clear();
    binding_.clear();
}

void PortalGlobalShortcuts::log_unbound(const std::vector<Shortcut>& shortcuts, const std::string& why) const {
    for (const auto& s : shortcuts) log::hotkey().debug("global shortcut {} not registered: {}", shortcut_text(s), why);
}

}  // namespace quillane::framework::qt

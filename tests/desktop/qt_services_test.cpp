// The Qt services on a real X server (Xvfb, under with_desktop.sh): single
// instance with real processes, global shortcuts pressed with xdotool and
// contested by another client, global shortcuts through a desktop portal of
// the test's own on the session bus, the clipboard backend against xclip.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/json.hpp"
#include "child_process.hpp"
#include "core/clipboard.hpp"
#include "core/hotkeys.hpp"
#include "framework/qt/portal_global_shortcuts.hpp"
#include "framework/qt/qt_clipboard_backend.hpp"
#include "framework/qt/shortcut_text.hpp"
#include "framework/qt/single_instance.hpp"
#include "framework/qt/x11_global_shortcuts.hpp"
#include "platform/clipboard_backend.hpp"
#include "recording_events.hpp"
#include "sync/watcher.hpp"
#include "temp_dir.hpp"

#include <xcb/xcb.h>

namespace quillane::framework::qt {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::ClipboardEntry;
using platform::ClipboardFormat;
using testing::ChildProcess;
using testing::TempDir;

const std::string probe = QUILLANE_QT_SERVICES_PROBE;
const std::string shortcuts_portal = QUILLANE_SHORTCUTS_PORTAL;

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Pumps the event loop until the condition holds or the deadline passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump();
    }
    return true;
}

// Runs a program to its end while this thread keeps serving X11 requests,
// and gives its output.
std::string run_pumping(const std::vector<std::string>& argv, const std::string& input = {}) {
    ChildProcess child(argv, {}, input);
    std::string out = child.read_all(20s, pump);
    EXPECT_EQ(child.wait(20s, pump), 0) << argv[0];
    return out;
}

// xclip -i: its parent ends once the selection is owned, while a forked child
// serves it and keeps the output pipe open, so only the parent's end counts.
void xclip_set(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {"xclip", "-selection", "clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, {}, input);
    EXPECT_EQ(child.wait(20s, pump), 0);
}

// ---- single instance ----------------------------------------------------

std::string socket_path() { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/net.quillane.app.sock"; }

TEST(SingleInstance, SecondStartForwardsArgvAndCwdAndExitsZero) {
    ChildProcess first({probe, "single-instance"});
    auto hello = first.read_line();
    ASSERT_EQ(hello, "first " + socket_path());
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TempDir cwd;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"quillane://auth?code=a+b%2B"}, {}, {"two words", "", "é"}}) {
        std::vector<std::string> argv = {probe, "single-instance"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess second(argv, cwd.path().string());
        EXPECT_EQ(second.wait(), 0);
        auto line = first.read_line();
        ASSERT_TRUE(line.has_value());
        auto message = json::parse_text(*line);
        ASSERT_TRUE(message.ok()) << *line;
        std::vector<std::string> expected = {probe};
        expected.insert(expected.end(), args.begin(), args.end());
        EXPECT_EQ((*message)["argv"].get<std::vector<std::string>>(), expected);
        EXPECT_EQ((*message)["cwd"], std::filesystem::canonical(cwd.path()).string());
    }
}

TEST(SingleInstance, AStaleSocketOfACrashedInstanceIsReplaced) {
    {
        ChildProcess crashed({probe, "single-instance"});
        ASSERT_TRUE(crashed.read_line().has_value());
        crashed.kill(SIGKILL);
        ASSERT_EQ(crashed.wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_path())) << "the crash should leave the socket file";

    ChildProcess first({probe, "single-instance"});
    ASSERT_EQ(first.read_line(), "first " + socket_path());
    ChildProcess second({probe, "single-instance", "quillane://x"});
    EXPECT_EQ(second.wait(), 0);
    auto line = first.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("quillane://x"), std::string::npos);
}

TEST(SingleInstance, InProcessFirstInstanceCallsBackOnTheMainThread) {
    std::vector<std::string> got;
    QThread* thread = nullptr;
    SingleInstance::Role role{};
    auto instance = SingleInstance::start(
        "net.quillane.app.inproc", {"self"}, "/",
        [&](std::vector<std::string> argv, std::string) {
            got = std::move(argv);
            thread = QThread::currentThread();
        },
        &role);
    ASSERT_TRUE(instance.ok()) << instance.error();
    ASSERT_EQ(role, SingleInstance::Role::first);
    auto sent = std::async(std::launch::async, [&] {
        return forward_to_running_instance((*instance)->socket_path(), {"prog", "quillane://y"}, "/tmp");
    });
    ASSERT_TRUE(pump_until([&] { return !got.empty(); }));
    EXPECT_TRUE(sent.get().ok());
    EXPECT_EQ(got, (std::vector<std::string>{"prog", "quillane://y"}));
    EXPECT_EQ(thread, qApp->thread());
}

// Sets or clears environment variables for one scope.
class EnvironmentChange {
public:
    EnvironmentChange(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~EnvironmentChange() {
        for (const auto& [name, value] : saved_) set(name.c_str(), value);
    }
    EnvironmentChange(const EnvironmentChange&) = delete;
    EnvironmentChange& operator=(const EnvironmentChange&) = delete;

private:
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SingleInstance, WithoutARuntimeFolderTheSocketIsInAPrivateFolderOfTheUsersCache) {
    const std::string id = "net.quillane.app.noruntime";
    // The name in the shared /tmp that another user could make first.
    const std::string shared = "/tmp/" + id + "-" + std::to_string(::getuid());
    std::filesystem::remove_all(shared);
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    TempDir home;
    const std::filesystem::path cache = home.path() / "not yet" / "cache";
    const std::filesystem::path folder = cache / id;
    {
        EnvironmentChange env({{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", cache.string()}});
        auto path = single_instance_socket_path(id);
        ASSERT_TRUE(path.ok()) << path.error();
        EXPECT_EQ(*path, (folder / (id + ".sock")).string());
        for (const auto& made : {home.path() / "not yet", cache, folder}) {
            struct stat st {};
            ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
            EXPECT_EQ(st.st_uid, ::getuid()) << made;
        }

        // The first instance listens there and takes a later start.
        std::vector<std::string> got;
        SingleInstance::Role role{};
        auto instance = SingleInstance::start(
            id, {"self"}, "/", [&](std::vector<std::string> argv, std::string) { got = std::move(argv); }, &role);
        ASSERT_TRUE(instance.ok()) << instance.error();
        EXPECT_EQ(role, SingleInstance::Role::first);
        auto sent = std::async(std::launch::async,
                               [&] { return forward_to_running_instance((*instance)->socket_path(), {"prog"}, "/"); });
        ASSERT_TRUE(pump_until([&] { return !got.empty(); }));
        EXPECT_TRUE(sent.get().ok());
        instance->reset();

        // Without a cache variable the home folder's .cache is used.
        EnvironmentChange home_only({{"XDG_CACHE_HOME", std::nullopt}, {"HOME", home.path().string()}});
        path = single_instance_socket_path(id);
        ASSERT_TRUE(path.ok()) << path.error();
        EXPECT_EQ(*path, (home.path() / ".cache" / id / (id + ".sock")).string());

        // A folder that is not closed to others, or a link, is not used.
        std::filesystem::remove_all(home.path() / ".cache" / id);
        std::filesystem::create_directory_symlink(shared, home.path() / ".cache" / id);
        EXPECT_FALSE(single_instance_socket_path(id).ok());
    }
    std::filesystem::remove_all(shared);
}

// Peers of this user that hold the table of unfinished connections full: some
// send nothing, some begin a message and never finish it, and each reopens at
// once when the first instance closes it.
class Flood {
public:
    Flood(std::string path, int count) : path_(std::move(path)) {
        for (int i = 0; i < count; ++i) fds_.push_back(open(i));
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
        for (const int fd : fds_) ::close(fd);
    }
    int reopened() const { return reopened_; }

private:
    int open(int index) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        if (index % 2 == 1) (void)::write(fd, "\0\0\0\x10{", 5);
        return fd;
    }
    void run() {
        while (!stop_) {
            std::vector<pollfd> polled;
            for (const int fd : fds_) polled.push_back({fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] >= 0 && polled[i].revents == 0) continue;
                char byte = 0;
                if (fds_[i] >= 0 && ::recv(fds_[i], &byte, 1, MSG_DONTWAIT) > 0) continue;
                if (fds_[i] >= 0) ::close(fds_[i]);
                fds_[i] = open(static_cast<int>(i));
                ++reopened_;
            }
        }
    }

    std::string path_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

TEST(SingleInstance, PeersHoldingEveryUnfinishedConnectionDoNotKeepSecondStartsOut) {
    std::vector<std::string> got;
    SingleInstance::Role role{};
    auto instance = SingleInstance::start(
        "net.quillane.app.flood", {"self"}, "/",
        [&](std::vector<std::string> argv, std::string) { got = std::move(argv); }, &role);
    ASSERT_TRUE(instance.ok()) << instance.error();
    const std::string path = (*instance)->socket_path().toStdString();
    const auto forward = [&](const std::string& arg) {
        auto sent = std::async(std::launch::async, [&] {
            return forward_to_running_instance(QString::fromStdString(path), {"prog", arg}, "/");
        });
        EXPECT_TRUE(pump_until([&] { return sent.wait_for(0s) == std::future_status::ready; }));
        return sent.get();
    };

    Flood flood(path, 16);
    pump_until([] { return false; }, 300ms);  // all of them accepted
    for (int i = 0; i < 5; ++i) {
        const std::string arg = "start " + std::to_string(i);
        const Status sent = forward(arg);
        EXPECT_TRUE(sent.ok()) << arg << ": " << (sent ? "" : sent.error());
        EXPECT_EQ(got, (std::vector<std::string>{"prog", arg}));
    }
    // Both kinds of peer are closed in the end, the silent ones too.
    EXPECT_TRUE(pump_until([&] { return flood.reopened() >= 16; }, 15s)) << flood.reopened();
}

// ---- global shortcuts ---------------------------------------------------

struct Presses {
    std::vector<Shortcut> seen;
    bool on_main_thread = true;
};

void xdotool(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"xdotool", "key"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    run_pumping(argv);
}

TEST(GlobalShortcuts, PressesReachTheHandlerWhateverTheLocksReleasesDoNot) {
    Presses presses;
    X11GlobalShortcuts* self = nullptr;
    Status inner = fail("not run");
    X11GlobalShortcuts shortcuts([&](const Shortcut& s) {
        presses.seen.push_back(s);
        presses.on_main_thread = presses.on_main_thread && QThread::currentThread() == qApp->thread();
        // The table's lock is not held here: registering from the handler works.
        if (presses.seen.size() == 1) inner = self->register_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT);
    });
    self = &shortcuts;
    ASSERT_TRUE(shortcuts.register_shortcut(hotkeys::POPUP_SHORTCUT).ok());
    ASSERT_TRUE(shortcuts.register_shortcut(hotkeys::HISTORY_SHORTCUT).ok());
    EXPECT_FALSE(shortcuts.register_shortcut(hotkeys::POPUP_SHORTCUT).ok());

    xdotool({"alt+space"});
    ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 1; }));
    EXPECT_TRUE(inner.ok()) << inner.error();
    xdotool({"Num_Lock", "alt+space", "Caps_Lock", "shift+super+v", "Num_Lock", "Caps_Lock"});
    ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 3; }));
    xdotool({"alt+s"});
    ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 4; }));
    // Each xdotool key is a press and a release; only the presses arrived.
    EXPECT_EQ(presses.seen, (std::vector<Shortcut>{hotkeys::POPUP_SHORTCUT, hotkeys::POPUP_SHORTCUT,
                                                   hotkeys::HISTORY_SHORTCUT, hotkeys::MANUAL_SYNC_SHORTCUT}));
    EXPECT_TRUE(presses.on_main_thread);

    ASSERT_TRUE(shortcuts.unregister_shortcut(hotkeys::POPUP_SHORTCUT).ok());
    EXPECT_FALSE(shortcuts.unregister_shortcut(hotkeys::POPUP_SHORTCUT).ok());
    xdotool({"alt+space", "alt+s"});
    ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 5; }));
    EXPECT_EQ(presses.seen.back(), hotkeys::MANUAL_SYNC_SHORTCUT);  // the unregistered one never came
}

TEST(GlobalShortcuts, AHeldKeyIsOnePressHoweverOftenItRepeats) {
    std::vector<Shortcut> seen;
    X11GlobalShortcuts shortcuts([&](const Shortcut& s) { seen.push_back(s); });
    ASSERT_TRUE(shortcuts.register_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT).ok());
    // A press of a key that is down is the server's auto-repeat of it.
    run_pumping(
        {"xdotool", "keydown", "alt+s", "keydown", "s", "keydown", "s", "keydown", "s", "keyup", "s", "keyup", "alt"});
    // Held long enough for the server's own timed auto-repeat.
    run_pumping({"xdotool", "keydown", "alt+s", "sleep", "1.5", "keyup", "s", "keyup", "alt"});
    xdotool({"alt+s"});
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 3; }));
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(seen.size(), 3u) << "one call per hold";

    // A hold cut short by unregistering leaves nothing behind.
    run_pumping({"xdotool", "keydown", "alt+s"});
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 4; }));
    ASSERT_TRUE(shortcuts.unregister_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT).ok());
    run_pumping({"xdotool", "keyup", "s", "keyup", "alt"});
    ASSERT_TRUE(shortcuts.register_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT).ok());
    xdotool({"alt+s"});
    EXPECT_TRUE(pump_until([&] { return seen.size() >= 5; }));
}

TEST(GlobalShortcuts, RepeatFilterTellsFirstPressesFromRepeats) {
    enum Kind { press, release };
    struct Step {
        Kind kind;
        std::uint8_t keycode;
        std::uint32_t time;
        bool first = false;  // expected for presses
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"detectable auto-repeat: presses, one release",
         {{press, 39, 100, true}, {press, 39, 600}, {press, 39, 633}, {release, 39, 650}, {press, 39, 900, true}}},
        {"classic auto-repeat: a release and a press with one time stamp",
         {{press, 39, 100, true},
          {release, 39, 600},
          {press, 39, 600},
          {release, 39, 633},
          {press, 39, 633},
          {release, 39, 650},
          {press, 39, 700, true}}},
        {"other keys do not mix in",
         {{press, 39, 100, true},
          {press, 65, 120, true},
          {release, 65, 130},
          {press, 39, 130},
          {press, 65, 131, true}}},
    };
    for (const auto& c : cases) {
        KeyRepeatFilter filter;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            if (s.kind == release) filter.release(s.keycode, s.time);
            else EXPECT_EQ(filter.first_press(s.keycode, s.time), s.first) << c.label << ", step " << i;
        }
    }
    KeyRepeatFilter forgotten;
    EXPECT_TRUE(forgotten.first_press(39, 1));
    forgotten.forget(39);
    EXPECT_TRUE(forgotten.first_press(39, 2)) << "a forgotten hold is over";
}

TEST(GlobalShortcuts, AGrabHeldByAnotherClientFailsRegistration) {
    X11GlobalShortcuts shortcuts([](const Shortcut&) {});
    {
        ChildProcess grabber({probe, "grab"}, {}, {}, true);
        ASSERT_EQ(grabber.read_line(), "grabbed");
        auto status = shortcuts.register_shortcut(hotkeys::HISTORY_SHORTCUT);
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.error().find("already grabbed by another program"), std::string::npos) << status.error();
        // A failed registration changes nothing: it is still not ours to unregister.
        EXPECT_FALSE(shortcuts.unregister_shortcut(hotkeys::HISTORY_SHORTCUT).ok());
        EXPECT_TRUE(shortcuts.register_shortcut(hotkeys::POPUP_SHORTCUT).ok());
        grabber.close_stdin();
        ASSERT_EQ(grabber.wait(), 0);
    }
    EXPECT_TRUE(shortcuts.register_shortcut(hotkeys::HISTORY_SHORTCUT).ok());
}

TEST(GlobalShortcuts, WithoutX11RegistrationFailsWithAText) {
    ChildProcess headless({probe, "headless-shortcuts"});
    auto line = headless.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("need an X11 display"), std::string::npos) << *line;
    EXPECT_EQ(headless.wait(), 0);
}

TEST(GlobalShortcuts, KeyCodesOfTheService) {
    EXPECT_EQ(keysym_of_key_code(key_code::space), 0x20u);
    EXPECT_EQ(keysym_of_key_code(key_code::key_s), std::uint32_t('s'));
    EXPECT_EQ(keysym_of_key_code(key_code::key_v), std::uint32_t('v'));
    EXPECT_EQ(keysym_of_key_code(19), std::uint32_t('a'));
    EXPECT_EQ(keysym_of_key_code(44), std::uint32_t('z'));
    EXPECT_FALSE(keysym_of_key_code(45).has_value());
    EXPECT_FALSE(keysym_of_key_code(0).has_value());
}

TEST(GlobalShortcuts, CombinationsInWordsAndAsPortalTriggers) {
    const struct {
        Shortcut shortcut;
        const char* text;
        const char* trigger;
    } cases[] = {
        {hotkeys::POPUP_SHORTCUT, "Alt+Space", "ALT+space"},
        {hotkeys::HISTORY_SHORTCUT, "Shift+Super+V", "SHIFT+LOGO+v"},
        {hotkeys::MANUAL_SYNC_SHORTCUT, "Alt+S", "ALT+s"},
        {make_shortcut(modifier::alt, 45), "Alt+key 45", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcut_text(c.shortcut), c.text);
        EXPECT_EQ(portal_trigger(c.shortcut), c.trigger) << c.text;
    }
}

// ---- global shortcuts through the desktop portal -------------------------

// The portal of the test's own (shortcuts_portal.py) and what it was asked.
class ShortcutsPortal {
public:
    explicit ShortcutsPortal(const std::string& record)
        : record_(record), child_({"/usr/bin/python3", shortcuts_portal, record}) {
        EXPECT_EQ(child_.read_line(), "ready");
    }
    // The ids of each BindShortcuts call, in order, and the sessions they were for.
    std::vector<std::vector<std::string>> binds() const { return entries("BindShortcuts").first; }
    std::vector<std::string> sessions(const char* call) const { return entries(call).second; }
    // Activated for the newest open session that bound the id; false when none did.
    bool activate(const std::string& id) const {
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                           "net.quillane.test.ShortcutsPortal", "Activate");
        call << QString::fromStdString(id);
        const QDBusMessage answer = QDBusConnection::sessionBus().call(call);
        return answer.type() == QDBusMessage::ReplyMessage && answer.arguments().value(0).toBool();
    }
    void activate_in(const std::string& session, const std::string& id) const {
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                           "net.quillane.test.ShortcutsPortal", "ActivateIn");
        call << QVariant::fromValue(QDBusObjectPath(QString::fromStdString(session))) << QString::fromStdString(id);
        QDBusConnection::sessionBus().call(call);
    }

private:
    std::pair<std::vector<std::vector<std::string>>, std::vector<std::string>> entries(const char* name) const {
        std::pair<std::vector<std::vector<std::string>>, std::vector<std::string>> out;
        std::ifstream in(record_);
        const std::regex id(R"re("id": "([^"]+)")re");
        const std::regex session(R"re("session": "([^"]+)")re");
        for (std::string line; std::getline(in, line);) {
            if (line.find(std::string("\"call\": \"") + name + "\"") == std::string::npos) continue;
            std::vector<std::string> ids;
            for (auto it = std::sregex_iterator(line.begin(), line.end(), id); it != std::sregex_iterator(); ++it)
                ids.push_back((*it)[1]);
            out.first.push_back(ids);
            std::smatch m;
            out.second.push_back(std::regex_search(line, m, session) ? m[1].str() : "");
        }
        return out;
    }

    std::string record_;
    ChildProcess child_;
};

std::string portal_id(const Shortcut& s) { return PortalGlobalShortcuts::shortcut_id(s).toStdString(); }

TEST(PortalShortcuts, TheSetIsBoundOnceAndBoundAnewInANewSessionWhenItChanges) {
    EXPECT_FALSE(PortalGlobalShortcuts::offered("net.quillane.app", 2s)) << "no portal on this bus yet";
    TempDir dir;
    ShortcutsPortal portal((dir.path() / "calls.jsonl").string());
    ASSERT_TRUE(PortalGlobalShortcuts::offered("net.quillane.app", 5s));

    Presses presses;
    PortalGlobalShortcuts shortcuts(
        [&](const Shortcut& s) {
            presses.seen.push_back(s);
            presses.on_main_thread = presses.on_main_thread && QThread::currentThread() == qApp->thread();
        },
        [](const Shortcut& s) { return "does " + shortcut_text(s); });
    const std::string popup = portal_id(hotkeys::POPUP_SHORTCUT), history = portal_id(hotkeys::HISTORY_SHORTCUT),
                      manual = portal_id(hotkeys::MANUAL_SYNC_SHORTCUT);

    // The registrations of one turn are one binding.
    ASSERT_TRUE(shortcuts.register_shortcut(hotkeys::POPUP_SHORTCUT).ok());
    ASSERT_TRUE(shortcuts.register_shortcut(hotkeys::HISTORY_SHORTCUT).ok());
    EXPECT_FALSE(shortcuts.register_shortcut(hotkeys::POPUP_SHORTCUT).ok());
    EXPECT_FALSE(shortcuts.unregister_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT).ok());
    ASSERT_TRUE(pump_until([&] { return portal.binds().size() >= 1; }));
    EXPECT_EQ(portal.binds()[0], (std::vector<std::string>{popup, history}));
    ASSERT_TRUE(portal.activate(popup));
    ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 1; }));

    // Manual mode on: the first session is closed, all three bound in a new one.
    ASSERT_TRUE(shortcuts.register_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT).ok());
    ASSERT_TRUE(pump_until([&] { return portal.binds().size() >= 2 && !portal.sessions("Close").empty(); }));
    EXPECT_EQ(portal.binds()[1], (std::vector<std::string>{popup, history, manual}));
    const auto first_session = portal.sessions("BindShortcuts")[0];
    EXPECT_EQ(portal.sessions("Close"), std::vector<std::string>{first_session});
    ASSERT_TRUE(portal.activate(manual));
    ASSERT_TRUE(portal.activate(history));
    ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 3; }));

    // Manual mode off: bound anew without it; its trigger does nothing here.
    ASSERT_TRUE(shortcuts.unregister_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT).ok());
    ASSERT_TRUE(pump_until([&] { return portal.binds().size() >= 3; }));
    EXPECT_EQ(portal.binds()[2], (std::vector<std::string>{popup, history}));
    EXPECT_FALSE(portal.activate(manual));
    // A closed session's late signal is not a press.
    portal.activate_in(first_session, popup);
    ASSERT_TRUE(portal.activate(history));
    ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 4; }));
    pump_until([] { return false; }, 200ms);
    EXPECT_EQ(presses.seen, (std::vector<Shortcut>{hotkeys::POPUP_SHORTCUT, hotkeys::MANUAL_SYNC_SHORTCUT,
                                                   hotkeys::HISTORY_SHORTCUT, hotkeys::HISTORY_SHORTCUT}));
    EXPECT_TRUE(presses.on_main_thread);
    EXPECT_EQ(portal.binds().size(), 3u) << "one binding per change";
}

// ---- clipboard ----------------------------------------------------------

Bytes utf16z(std::u16string_view text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xff));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 3840 × 2160 image with a noisy area, so its PNG is several MB: far over
// what one X11 request carries, so it travels as an INCR transfer.
std::string big_png() {
    QImage image(3840, 2160, QImage::Format_ARGB32);
    image.fill(QColor(30, 120, 200));
    auto* rng = QRandomGenerator::global();
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) image.setPixel(x, y, rng->generate() | 0xff000000u);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png.toStdString();
}

class Clipboard : public ::testing::Test {
protected:
    // Reads on a worker thread, as the watcher does, while the main thread serves the loop.
    Result<Bytes> read_from_worker(ClipboardFormat format) {
        auto result = std::async(std::launch::async, [&]() -> Result<Bytes> {
            auto session = backend.try_open();
            if (!session) return fail("not opened");
            if (!session->offers(format).value_or(false)) return fail("format not offered");
            return session->read(format);
        });
        EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 20s));
        return result.get();
    }
    Status replace_from_worker(std::vector<ClipboardEntry> entries) {
        auto result = std::async(std::launch::async, [&]() -> Status {
            auto session = backend.try_open();
            if (!session) return fail("not opened");
            return session->replace(entries);
        });
        EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 20s));
        return result.get();
    }
    void wait_for_change(std::uint64_t before) {
        ASSERT_TRUE(pump_until([&] { return backend.change_count() != before; })) << "no dataChanged";
    }

    QtClipboardBackend backend;
};

TEST_F(Clipboard, ReadsTextAndA4kPngSetByXclip) {
    auto before = *backend.change_count();
    xclip_set({"-i"}, "héllo ✓ \xF0\x9F\x98\x80 wörld");
    wait_for_change(before);
    auto text = read_from_worker(ClipboardFormat::unicode_text);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, utf16z(u"héllo ✓ \U0001F600 wörld"));
    // And straight from the main thread.
    auto session = backend.try_open();
    ASSERT_TRUE(session);
    EXPECT_FALSE(backend.try_open()) << "one opener at a time";
    EXPECT_EQ(session->offers(ClipboardFormat::png).value(), false);
    EXPECT_EQ(session->read(ClipboardFormat::unicode_text).value(), *text);
    session.reset();

    TempDir dir;
    const std::string png = big_png();
    ASSERT_GT(png.size(), 2'000'000u);
    testing::write_file(dir.path() / "big.png", png);
    before = *backend.change_count();
    xclip_set({"-t", "image/png", "-i", (dir.path() / "big.png").string()});
    wait_for_change(before);
    auto image = read_from_worker(ClipboardFormat::png);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->size(), png.size());
    EXPECT_TRUE(as_string(*image) == png) << "the INCR transfer was not read whole";
}

TEST_F(Clipboard, AMainThreadOpenerServesTheWorkerHoldingTheClipboard) {
    {
        auto session = backend.try_open();
        ASSERT_TRUE(session);
        ASSERT_TRUE(
            session->replace(std::vector<ClipboardEntry>{{ClipboardFormat::unicode_text, utf16z(u"held")}}).ok());
    }
    // The worker's session waits for the main thread, which only tries to
    // open (as a command on the main thread does) and does not run its loop.
    std::promise<void> opened;
    auto worker = std::async(std::launch::async, [&] {
        auto session = backend.try_open();
        opened.set_value();
        return session && session->offers(ClipboardFormat::unicode_text).value_or(false);
    });
    opened.get_future().wait();
    std::unique_ptr<platform::ClipboardSession> session;
    while (!(session = backend.try_open())) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(worker.get()) << "the worker's call was not served while the main thread waited to open";
}

TEST_F(Clipboard, AWorkerWriteWaitsForAnotherWorkersSessionOnABusyMainThread) {
    // One worker's session waits for the main thread, busy for longer than
    // the opening retries last; a received text written meanwhile from
    // another worker still lands once the main thread serves again.
    std::promise<void> opened;
    auto reader = std::async(std::launch::async, [&] {
        auto session = backend.try_open();
        opened.set_value();
        return session && !session->offers(ClipboardFormat::png).value_or(false);
    });
    opened.get_future().wait();
    auto writer =
        std::async(std::launch::async, [&] { return clipboard::set_clipboard_text(backend, "written while held"); });
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(pump_until([&] { return writer.wait_for(0s) == std::future_status::ready; }, 20s));
    EXPECT_TRUE(reader.get());
    auto written = writer.get();
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(run_pumping({"xclip", "-selection", "clipboard", "-o"}), "written while held");
}

TEST_F(Clipboard, WhatTheBackendWritesXclipReads) {
    auto before = *backend.change_count();
    ASSERT_TRUE(replace_from_worker({{ClipboardFormat::unicode_text, utf16z(u"from Quillane ✓")}}).ok());
    wait_for_change(before);
    EXPECT_EQ(run_pumping({"xclip", "-selection", "clipboard", "-o"}), "from Quillane ✓");

    const std::string png = big_png();
    // A tiny packed bitmap: 40-byte header, 2 × 1 pixels of 32 bits.
    Bytes dib(40 + 8, 0);
    dib[0] = 40;
    dib[4] = 2;
    dib[8] = 1;
    dib[12] = 1;
    dib[14] = 32;
    dib[40] = 0x11;
    dib[44] = 0x22;
    before = *backend.change_count();
    ASSERT_TRUE(replace_from_worker({{ClipboardFormat::png, as_bytes(png)}, {ClipboardFormat::dib_v5, dib}}).ok());
    wait_for_change(before);
    const std::string read_back = run_pumping({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
    EXPECT_EQ(read_back.size(), png.size());
    EXPECT_TRUE(read_back == png);
    const std::string bmp = run_pumping({"xclip", "-selection", "clipboard", "-o", "-t", "image/bmp"});
    EXPECT_EQ(as_bytes(bmp), platform::bmp_file_from_dib(dib).value());
    // The bitmap comes back as the same packed bitmap; text is no longer offered.
    auto session = backend.try_open();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->read(ClipboardFormat::dib_v5).value(), dib);
    EXPECT_EQ(session->offers(ClipboardFormat::unicode_text).value(), false);
}

TEST_F(Clipboard, AWorkerCallFailsAtTheDeadlineWhenTheMainThreadDoesNotServe) {
    // The main thread waits for the worker without running the loop: the
    // queued call cannot run, so the worker's call must give up on its own.
    auto result = std::async(std::launch::async, [&] {
        auto session = backend.try_open();
        return session ? session->read(ClipboardFormat::unicode_text) : Result<Bytes>(fail("not opened"));
    });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "clipboard: the main thread did not answer in time");
    pump();  // the late call runs now and sets a value nobody reads
    EXPECT_TRUE(backend.try_open()) << "the failed session was closed";
}

// The number of X requests this process has sent on Qt's connection so far:
// the sequence number of a request made for the purpose, less that one.
unsigned requests_sent() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return 0;
    const auto cookie = xcb_get_input_focus(connection);
    std::free(xcb_get_input_focus_reply(connection, cookie, nullptr));
    return cookie.sequence - 1;
}

// The watcher's turns on the real backend while the clipboard stands: no
// clipboard access, so not one X request (no selection owner asked, no
// conversion), whatever the clipboard holds; a change is read at the next turn.
TEST(WatcherOnX11, AStandingClipboardCostsATurnNoXRequest) {
    auto backend = std::make_shared<QtClipboardBackend>();
    framework::Runtime runtime(1);
    auto events = std::make_shared<testing::RecordingEvents>();
    const framework::AppHandle app =
        std::make_shared<framework::App>(framework::App{&runtime, events, backend, {}, {}, {}});
    const state::StateHandle state = state::make_state();
    state->with_state([](state::AppState& s) { s.manual_sync = true; });  // sightings only, no network
    auto queue = framework::outgoing_queue(runtime.executor());
    sync::WatcherSettings settings;
    settings.ping_every = 0;
    sync::WatcherMemory memory;
    // A turn on the runtime's thread, as the watcher task runs it, while this
    // thread serves the clipboard calls that hop to it.
    const auto turn = [&] {
        auto done = runtime.spawn_future(sync::watcher_turn(app, state, queue.sender, memory, settings));
        ASSERT_TRUE(pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 20s));
        done.get();
    };
    const auto settle = [&](std::uint64_t before) {
        ASSERT_TRUE(pump_until([&] { return backend->change_count() != before; })) << "no dataChanged";
        pump_until([] { return false; }, 200ms);  // Qt's own requests about the new owner
    };

    TempDir dir;
    QImage small(4, 3, QImage::Format_ARGB32);
    small.fill(QColor(200, 10, 10));
    ASSERT_TRUE(small.save(QString::fromStdString((dir.path() / "small.png").string()), "PNG"));

    // xclip in the foreground, so that ending it leaves the clipboard without an owner.
    std::unique_ptr<ChildProcess> owner;
    const struct {
        const char* name;
        std::vector<std::string> xclip;
    } cases[] = {
        {"text only", {"-i"}},
        {"image only", {"-t", "image/png", "-i", (dir.path() / "small.png").string()}},
        {"no owner", {}},
    };
    for (const auto& c : cases) {
        const auto before = *backend->change_count();
        if (c.xclip.empty()) {
            owner.reset();  // its window goes with it
        } else {
            std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard"};
            argv.insert(argv.end(), c.xclip.begin(), c.xclip.end());
            owner = std::make_unique<ChildProcess>(argv, std::string{}, "standing text");
        }
        settle(before);
        memory = sync::watcher_baseline(*backend);
        const std::size_t sightings = events->count("sync://pending");
        const unsigned start = requests_sent();
        for (int i = 0; i < 3; ++i) turn();
        EXPECT_EQ(requests_sent() - start - 1, 0u) << c.name;  // less the count's own request
        EXPECT_EQ(events->count("sync://pending"), sightings) << c.name;
    }

    const auto before = *backend->change_count();
    xclip_set({"-i"}, "a new text");
    settle(before);
    const unsigned start = requests_sent();
    turn();
    EXPECT_GT(requests_sent() - start - 1, 0u) << "the change was not read";
    EXPECT_EQ(events->count("sync://pending"), 1u);
}

}  // namespace
}  // namespace quillane::framework::qt

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

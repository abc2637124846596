/*
 * Tests setup and the handlers it wires up, against a FakeShell and recording doubles. It covers
 * the server URL picked at each start, the first-run start-at-login switch, hotkey registration
 * and the tray icon and menu. It also covers deep links from second starts, hiding the main window
 * on close with a notice shown once, hotkey windows and manual sync. The Setup fixture builds one
 * process. next_start builds a later one that shares the config folder, credential store and most
 * service doubles but has its own shell, AppState and shortcuts, so tests can see what config.json
 * carries from one start to the next.
 */
#include "app/setup.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/deep_link.hpp"
#include "app/main_window.hpp"
#include "app/second_start.hpp"
#include "app/server_choice.hpp"
#include "app/services.hpp"
#include "app/tray_icon.hpp"
#include "context/build_settings.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "core/hotkeys.hpp"
#include "fake_clipboard.hpp"
#include "fake_shell.hpp"
#include "memory_credential_store.hpp"
#include "recording_services.hpp"
#include "temp_dir.hpp"

namespace quillane::app {
namespace {

using namespace std::chrono_literals;
using quillane::testing::FakeShell;
using quillane::testing::read_file;
using quillane::testing::write_file;

// The same three hotkeys go to every setup call; whether the manual sync key is registered depends
// on config.json.
const Hotkeys hotkeys{hotkeys::POPUP_SHORTCUT, hotkeys::HISTORY_SHORTCUT, hotkeys::MANUAL_SYNC_SHORTCUT};

// The program as run leaves it for setup: the declared window "main" hidden,
// AppState empty, every service in place; doubles for the desktop.
class Setup : public ::testing::Test {
protected:
    // The default arguments stand for an ordinary start; SetupAtLogin passes --autostart instead.
    explicit Setup(std::vector<std::string> args = {"/usr/bin/quillane"}) : shell(std::move(args)) {
        ::unsetenv(server_url_variable);
        // Process-wide state: the in-memory store replaces the platform credential store, and the
        // cache is cleared so credentials read by an earlier test are not reused.
        platform::set_credential_store(store);
        storage::testing::reset_credentials_cache();
        // config.json lives in the temporary directory and is deleted with it.
        shell.config_dir_ = dir.path() / "net.quillane.app";
        shell.manage<state::SharedState>(state);
        // Deep links of the "quillane" scheme are delivered on this shell's event stream.
        services->deep_links =
            std::make_shared<framework::DeepLinks>(std::vector<std::string>{"quillane"}, shell.events());
        services->shortcuts = shortcuts;
        services->autostart = autostart;
        services->clipboard = std::make_shared<fakes::FakeClipboard>();
        services->url_opener = std::make_shared<quillane::testing::RecordingUrlOpener>();
        // The app handle is made last, from the shell and the filled-in services.
        services->app = make_app_handle(shell, *services);
        shell.manage<DesktopServices>(services);
        // "main" is declared but not shown, so each test can tell whether setup showed it.
        main = shell.declare_window("main");
    }
    // Undoes the process-wide changes (the environment variable, the credential store and its
    // cache) so the next test starts clean.
    ~Setup() override {
        ::unsetenv(server_url_variable);
        platform::set_credential_store(nullptr);
        storage::testing::reset_credentials_cache();
    }

    // A later start of the program: a new process with the same config.json,
    // an empty AppState and hotkeys of its own.
    struct Start {
        // Only the shell, the state and the shortcuts are new; next_start copies every other
        // service from the first start.
        FakeShell shell;
        state::StateHandle state = state::make_state();
        std::shared_ptr<quillane::testing::RecordingShortcuts> shortcuts =
            std::make_shared<quillane::testing::RecordingShortcuts>();
    };
    std::unique_ptr<Start> next_start() {
        auto start = std::make_unique<Start>();
        // Sharing the config folder is what lets a later start read what the earlier one wrote to
        // config.json.
        start->shell.config_dir_ = shell.config_dir_;
        start->shell.manage<state::SharedState>(start->state);
        // A copy of the services keeps pointing at the same autostart double, so a switch made
        // after the first start is seen by the second.
        auto start_services = std::make_shared<DesktopServices>(*services);
        start_services->shortcuts = start->shortcuts;
        // The handle is made from the new shell and the copied services, so events of this start
        // reach its own shell.
        start_services->app = make_app_handle(start->shell, *start_services);
        start->shell.manage<DesktopServices>(start_services);
        return start;
    }

    // Dereferences config_dir_, so it must be set; the test that clears it does not call this.
    std::filesystem::path config_path() const { return *shell.config_dir_ / "config.json"; }
    template <class F>
    auto with_state(F&& f) {
        return state->with_state(std::forward<F>(f));
    }
    // Later starts read this entry only after the credentials cache is reset.
    void store_credentials(std::string_view json) {
        store->put(storage::CREDENTIAL_SERVICE, "credentials", std::string(json));
    }

    quillane::testing::TempDir dir;
    FakeShell shell;
    state::StateHandle state = state::make_state();
    std::shared_ptr<DesktopServices> services = std::make_shared<DesktopServices>();
    std::shared_ptr<quillane::testing::RecordingShortcuts> shortcuts =
        std::make_shared<quillane::testing::RecordingShortcuts>();
    std::shared_ptr<quillane::testing::RecordingAutostart> autostart =
        std::make_shared<quillane::testing::RecordingAutostart>();
    std::shared_ptr<quillane::testing::MemoryCredentialStore> store =
        std::make_shared<quillane::testing::MemoryCredentialStore>();
    std::shared_ptr<quillane::testing::FakeWindow> main;
};

TEST_F(Setup, ServerUrlOfTheRun) {
    const std::string default_url = "https://" + std::string(context::default_server_host);
    struct Case {
        const char* env;  // nullptr: unset
        const char* file;
        std::string chosen;
        std::optional<std::string> stored_after;
    };
    // A trimmed environment value wins and leaves the stored URL untouched. A blank one is
    // ignored. A stored http URL for another host is upgraded and saved. A local one stays on
    // http. With nothing set, the default is used and nothing is stored.
    const Case cases[] = {
        {"  http://10.0.0.9:8080 ", R"({"server_url":"https://kept"})", "http://10.0.0.9:8080", "https://kept"},
        {" \t ", R"({"server_url":"https://kept"})", "https://kept", "https://kept"},
        {nullptr, R"({"server_url":"http://far.example/x"})", "https://far.example/x", "https://far.example/x"},
        {nullptr, R"({"server_url":"http://localhost:8787/"})", "http://localhost:8787/", "http://localhost:8787/"},
        {nullptr, nullptr, default_url, std::nullopt},
    };
    for (const auto& c : cases) {
        // Removing the folder makes sure no config.json from the previous case is left.
        std::filesystem::remove_all(*shell.config_dir_);
        if (c.file) write_file(config_path(), c.file);
        if (c.env) ::setenv(server_url_variable, c.env, 1);
        else ::unsetenv(server_url_variable);
        // Each case is a new start, so AppState begins empty and setup alone fills server_url.
        auto start = next_start();
        ASSERT_TRUE(setup(start->shell, hotkeys));
        EXPECT_EQ(start->state->with_state([](state::AppState& s) { return s.server_url; }), c.chosen)
            << (c.env ? c.env : "(unset)");
        EXPECT_EQ(storage::load_config(config_path()).server_url, c.stored_after);
        EXPECT_EQ(start->state->with_state([](state::AppState& s) { return s.config_path; }), config_path());
    }
}

TEST_F(Setup, NoConfigFolderMeansABareFileName) {
    // With no config folder, config_path becomes the bare name "config.json", so setup's file
    // lands in the working directory; the test deletes it there afterwards.
    shell.config_dir_.reset();
    ASSERT_TRUE(setup(shell, hotkeys));
    EXPECT_EQ(with_state([](state::AppState& s) { return s.config_path; }), std::filesystem::path("config.json"));
    std::filesystem::remove("config.json");
}

TEST_F(Setup, StartAtLoginIsSwitchedOnOnceAtTheFirstStart) {
    // The first start switches autostart on, records autostart_initialized and leaves the default
    // URL out of the file.
    ASSERT_TRUE(setup(shell, hotkeys));
    EXPECT_TRUE(autostart->enabled());
    EXPECT_TRUE(with_state([](state::AppState& s) { return s.autostart; }));
    EXPECT_EQ(storage::load_config(config_path()).autostart_initialized, true);
    EXPECT_EQ(storage::load_config(config_path()).server_url, std::nullopt) << "the default URL is not written";

    // The user switched it off; the next start leaves it off.
    autostart->set_enabled(false);
    // The second start finds autostart_initialized set and does not switch autostart back on;
    // AppState reports the double's current off state.
    auto second = next_start();
    ASSERT_TRUE(setup(second->shell, hotkeys));
    EXPECT_FALSE(autostart->enabled());
    EXPECT_FALSE(second->state->with_state([](state::AppState& s) { return s.autostart; }));
}

TEST_F(Setup, AFailingStartAtLoginServiceIsNotAskedAgainAndReadsAsOff) {
    // The enable attempt fails, yet the first run is still marked done, so the service is not
    // asked again, and AppState reports autostart as off.
    autostart->fail_with("no autostart folder");
    ASSERT_TRUE(setup(shell, hotkeys));
    EXPECT_EQ(storage::load_config(config_path()).autostart_initialized, true);
    EXPECT_FALSE(with_state([](state::AppState& s) { return s.autostart; }));
}

TEST_F(Setup, ADamagedConfigIsKeptAsideBeforeTheFirstRunMarkerIsWritten) {
    // The JSON is cut off mid-object, so it cannot be read.
    write_file(config_path(), R"({"server_url":"https://mine.example","device_fingerprint":)");
    ASSERT_TRUE(setup(shell, hotkeys));
    auto aside = config_path();
    aside += ".bad";
    // The damaged text is copied to config.json.bad before setup writes a fresh file with the
    // first-run marker, so the user's URL is not lost.
    EXPECT_EQ(read_file(aside), R"({"server_url":"https://mine.example","device_fingerprint":)");
    EXPECT_EQ(storage::load_config(config_path()).autostart_initialized, true);
}

TEST_F(Setup, ManualHotkeyOnlyInManualMode) {
    // Only the literal true turns manual mode on; false and null both leave the manual key
    // unregistered.
    for (const char* manual : {"true", "false", "null"}) {
        write_file(config_path(), std::string(R"({"autostart_initialized":true,"manual_sync":)") + manual + "}");
        auto start = next_start();
        ASSERT_TRUE(setup(start->shell, hotkeys));
        // registered() is compared as a list, so the order popup, history, manual sync is part of
        // the check.
        std::vector<framework::Shortcut> expected{hotkeys.popup, hotkeys.history};
        if (std::string_view(manual) == "true") expected.push_back(hotkeys.manual_sync);
        EXPECT_EQ(start->shortcuts->registered(), expected) << manual;
        EXPECT_EQ(start->state->with_state([](state::AppState& s) { return s.manual_sync; }),
                  std::string_view(manual) == "true");
    }
}

TEST_F(Setup, AHotkeyThatCannotBeRegisteredIsPassedOver) {
    // The popup key is already taken, so setup's attempt to register it fails; setup still
    // succeeds and goes on to register history.
    ASSERT_TRUE(shortcuts->register_shortcut(hotkeys.popup));  // held by "another program"
    ASSERT_TRUE(setup(shell, hotkeys));
    EXPECT_TRUE(shortcuts->is_registered(hotkeys.history));
}

TEST_F(Setup, MainWindowShownAndFocusedOnAnOrdinaryStart) {
    ASSERT_TRUE(setup(shell, hotkeys));
    EXPECT_TRUE(main->is_visible());
    // Exactly one focus call on an ordinary start.
    EXPECT_EQ(main->focuses, 1);
}

class SetupAtLogin : public Setup {
protected:
    // The --autostart argument stands for a start made at login.
    SetupAtLogin() : Setup({"/usr/bin/quillane", "--autostart"}) {}
};

TEST_F(SetupAtLogin, MainWindowStaysHiddenButTrayAndHotkeysAreThere) {
    ASSERT_TRUE(setup(shell, hotkeys));
    // At login the window is never shown, yet the tray and hotkeys are set up as usual.
    EXPECT_FALSE(main->is_visible());
    EXPECT_EQ(main->shows, 0);
    EXPECT_EQ(shell.trays.size(), 1u);
    EXPECT_TRUE(shortcuts->is_registered(hotkeys.popup));
}

TEST_F(Setup, SyncStartsOnlyWithADeviceToken) {
    ::setenv(server_url_variable, "http://127.0.0.1:1", 1);
    ASSERT_TRUE(setup(shell, hotkeys));
    // Without a device token no sync session is started, so session_generation stays 0.
    EXPECT_EQ(with_state([](state::AppState& s) { return s.session_generation; }), 0u);
    EXPECT_FALSE(with_state([](state::AppState& s) { return s.device_token.has_value(); }));

    store_credentials(R"({"device_token":"dt-1","sync_passphrase":""})");
    // Clears the empty result cached by the first setup, so the next start reads the stored token.
    storage::testing::reset_credentials_cache();
    auto paired = next_start();
    // With the token present, setup starts one session and derives the sync key from the
    // passphrase.
    ASSERT_TRUE(setup(paired->shell, hotkeys));
    paired->state->with_state([](state::AppState& s) {
        EXPECT_EQ(s.session_generation, 1u);
        EXPECT_EQ(s.device_token, "dt-1");
        EXPECT_TRUE(s.sync_key.has_value()) << "an empty passphrase still gives a key";
    });
}

TEST_F(Setup, TrayFailureFailsSetupBeforeTheLaterSteps) {
    shell.tray_failure = "no system tray";
    // Tray creation fails here, so setup returns that error and stops: no hotkeys are registered
    // and main is never shown.
    auto status = setup(shell, hotkeys);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "no system tray");
    EXPECT_TRUE(shortcuts->registered().empty());
    EXPECT_EQ(main->shows, 0);
}

TEST_F(Setup, TrayIconMenuAndClicks) {
    ASSERT_TRUE(setup(shell, hotkeys));
    ASSERT_EQ(shell.trays.size(), 1u);
    auto& tray = shell.trays[0];
    // The icon is drawn from TRAY_ICON at tray_icon_size square, as a template image, with no
    // tooltip; the menu does not open on a left click.
    EXPECT_EQ(tray.width, tray_icon_size);
    EXPECT_EQ(tray.height, tray_icon_size);
    EXPECT_TRUE(std::equal(tray.rgba.begin(), tray.rgba.end(), TRAY_ICON.begin(), TRAY_ICON.end()));
    EXPECT_TRUE(tray.icon_as_template);
    EXPECT_FALSE(tray.menu_on_left_click);
    EXPECT_FALSE(tray.tooltip);
    ASSERT_EQ(tray.menu.size(), 2u);
    EXPECT_EQ(tray.menu[0].id, "show");
    EXPECT_EQ(tray.menu[0].text, "Show Quillane");
    EXPECT_EQ(tray.menu[1].id, "quit");
    EXPECT_EQ(tray.menu[1].text, "Quit");
    EXPECT_TRUE(tray.menu[0].enabled && tray.menu[1].enabled);

    // The window is hidden first so that any show caused by a tray event can be seen.
    ASSERT_TRUE(main->hide());
    using framework::ButtonState;
    using framework::MouseButton;
    using Kind = framework::TrayEvent::Kind;
    // Each of these must leave main hidden: a press rather than a release, right or middle
    // buttons, a double click, and pointer enter, move and leave.
    const framework::TrayEvent ignored[] = {
        {Kind::Click, MouseButton::Left, ButtonState::Down}, {Kind::Click, MouseButton::Right, ButtonState::Up},
        {Kind::Click, MouseButton::Middle, ButtonState::Up}, {Kind::DoubleClick, MouseButton::Left, ButtonState::Up},
        {Kind::Enter, MouseButton::Left, ButtonState::Up},   {Kind::Move, MouseButton::Left, ButtonState::Up},
        {Kind::Leave, MouseButton::Left, ButtonState::Up}};
    for (const auto& event : ignored) tray.on_tray_event(event);
    EXPECT_FALSE(main->is_visible());
    // Only a left-button click on release shows the window.
    tray.on_tray_event({Kind::Click, MouseButton::Left, ButtonState::Up});
    EXPECT_TRUE(main->is_visible());

    ASSERT_TRUE(main->hide());
    // An unknown menu id neither shows the window nor exits.
    tray.on_menu_event("other");
    EXPECT_FALSE(main->is_visible());
    EXPECT_TRUE(shell.exit_codes.empty());
    tray.on_menu_event("show");
    EXPECT_TRUE(main->is_visible());
    ASSERT_TRUE(main->hide());
    tray.on_menu_event("quit");
    // Quit exits with code 0.
    EXPECT_EQ(shell.exit_codes, std::vector<int>{0});
}

TEST_F(Setup, DeepLinksOfLaterStartsReachThePages) {
    ASSERT_TRUE(setup(shell, hotkeys));
    // Before the user starts a browser sign-in a code is dropped, but the
    // window still comes forward.
    ASSERT_TRUE(main->hide());
    // No sign-in has been started, so the code is dropped and no event is sent, though the window
    // is still brought forward.
    handle_second_instance(shell, {"/usr/bin/quillane", "quillane://auth?code=planted"}, "/");
    EXPECT_EQ(with_state([](state::AppState& s) { return s.pending_auth_code; }), std::nullopt);
    EXPECT_EQ(shell.recorded->count(deep_link_code_event), 0u);
    EXPECT_TRUE(main->is_visible());

    // begin_sign_in marks a sign-in as under way, so the next code is accepted.
    with_state([](state::AppState& s) { state::begin_sign_in(s, state::SignInClock::now()); });
    ASSERT_TRUE(main->hide());
    // The code is percent-decoded with "+" read as a space, and the fragment is dropped:
    // "a%2Bb+c#frag" gives "a+b c", sent as the JSON string "\"a+b c\"".
    handle_second_instance(shell, {"/usr/bin/quillane", "quillane://auth?code=a%2Bb+c#frag"}, "/");
    EXPECT_EQ(with_state([](state::AppState& s) { return s.pending_auth_code; }), "a+b c");
    auto announced = shell.recorded->events_named(deep_link_code_event);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload, R"("a+b c")");
    EXPECT_TRUE(main->is_visible());

    // Not one URL after the program path: no deep link, but the window shows.
    ASSERT_TRUE(main->hide());
    // Two arguments after the program path, and then none, are not taken as deep links: the event
    // count stays 1 and the pending code keeps "a+b c".
    handle_second_instance(shell, {"/usr/bin/quillane", "quillane://auth?code=X", "more"}, "/");
    handle_second_instance(shell, {"/usr/bin/quillane"}, "/");
    EXPECT_EQ(shell.recorded->count(deep_link_code_event), 1u);
    EXPECT_EQ(with_state([](state::AppState& s) { return s.pending_auth_code; }), "a+b c");
    EXPECT_TRUE(main->is_visible());

    // Paired: the code is dropped.
    with_state([](state::AppState& s) { s.device_token = "dt"; });
    // Once paired, a code is ignored even though a sign-in was begun.
    handle_second_instance(shell, {"/usr/bin/quillane", "quillane://auth?code=late"}, "/");
    EXPECT_EQ(shell.recorded->count(deep_link_code_event), 1u);
    EXPECT_EQ(with_state([](state::AppState& s) { return s.pending_auth_code; }), "a+b c");
}

TEST_F(Setup, CloseRequestOfMainHidesItWithTheNoticeOnce) {
    ASSERT_TRUE(setup(shell, hotkeys));
    for (int i = 0; i < 2; ++i) {
        // Sent twice: each close is prevented and hides the window, but close_hint_shown, saved
        // after the first notice, stops a second one.
        framework::WindowEvent event{framework::WindowEventKind::CloseRequested};
        handle_window_event(shell, *main, event);
        EXPECT_TRUE(event.close_prevented);
        EXPECT_FALSE(main->is_visible());
        // Shown again so the second round starts from the same state.
        ASSERT_TRUE(main->show());
    }
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0].first, "Quillane is still running");
    EXPECT_EQ(shell.notifications[0].second,
              "It keeps syncing in the background. Open it anytime from the system tray / menu bar.");
    EXPECT_EQ(storage::load_config(config_path()).close_hint_shown, true);
    // Saving the flag keeps fields written earlier, such as the first-run marker.
    EXPECT_EQ(storage::load_config(config_path()).autostart_initialized, true) << "the other fields stay";

    // Without the flag the notice comes again; a failed notice still sets it.
    std::filesystem::remove(config_path());
    // With the file deleted the flag is gone, so the notice is tried again; it fails, and the flag
    // is written anyway.
    shell.notify_failure = "no notification service";
    framework::WindowEvent event{framework::WindowEventKind::CloseRequested};
    handle_window_event(shell, *main, event);
    EXPECT_EQ(storage::load_config(config_path()).close_hint_shown, true);
}

TEST_F(Setup, OtherWindowsAndEventsAreTheFrameworks) {
    ASSERT_TRUE(setup(shell, hotkeys));
    // Pressing the popup key builds "popup", a window setup did not declare.
    handle_shortcut(shell, hotkeys, hotkeys.popup, ShortcutState::pressed);
    auto popup = shell.window("popup");
    ASSERT_TRUE(popup);
    framework::WindowEvent close{framework::WindowEventKind::CloseRequested};
    handle_window_event(shell, *popup, close);
    // Close requests of windows other than main are left to the framework and not prevented.
    EXPECT_FALSE(close.close_prevented);
    framework::WindowEvent focus{framework::WindowEventKind::Focused};
    // Events other than a close request on main neither hide it nor send a notice.
    handle_window_event(shell, *main, focus);
    EXPECT_EQ(main->hides, 0);
    EXPECT_TRUE(shell.notifications.empty());
}

TEST_F(Setup, HotkeyWindowsAreBuiltOnceThenShownAndFocused) {
    ASSERT_TRUE(setup(shell, hotkeys));
    // Releasing a key builds no window; only a press does.
    handle_shortcut(shell, hotkeys, hotkeys.popup, ShortcutState::released);
    EXPECT_TRUE(shell.created.empty());

    handle_shortcut(shell, hotkeys, hotkeys.popup, ShortcutState::pressed);
    handle_shortcut(shell, hotkeys, hotkeys.history, ShortcutState::pressed);
    ASSERT_EQ(shell.created.size(), 2u);
    struct Expected {
        std::string label, url, title;
        int width, height;
    };
    // Both windows have fixed sizes of 560×340 for the popup and 380×460 for history. They are
    // built without decorations, always on top, centred, visible and focused, and stay in the
    // taskbar.
    const Expected expected[] = {{"popup", "popup.html", "Quillane", 560, 340},
                                 {"history", "history.html", "Clipboard History", 380, 460}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& c = shell.created[i];
        EXPECT_EQ(c.label, expected[i].label);
        EXPECT_EQ(c.url, expected[i].url);
        EXPECT_EQ(c.title, expected[i].title);
        EXPECT_EQ(c.width, expected[i].width);
        EXPECT_EQ(c.height, expected[i].height);
        EXPECT_FALSE(c.resizable);
        EXPECT_FALSE(c.decorations);
        EXPECT_TRUE(c.always_on_top);
        EXPECT_TRUE(c.centered);
        EXPECT_TRUE(c.visible);
        EXPECT_TRUE(c.focus);
        EXPECT_FALSE(c.skip_taskbar);
    }

    // The page hid the popup: the next press shows the same window.
    auto popup = shell.window("popup");
    // A hidden window is reused: the press shows it again and adds a second focus without building
    // a new one.
    ASSERT_TRUE(popup->hide());
    handle_shortcut(shell, hotkeys, hotkeys.popup, ShortcutState::pressed);
    EXPECT_EQ(shell.created.size(), 2u);
    EXPECT_TRUE(popup->is_visible());
    EXPECT_EQ(popup->focuses, 2);

    // Closed by the system: built anew.
    shell.destroy_window("popup");
    // After the system destroys the window, the next press builds a new one, so three windows have
    // been created.
    handle_shortcut(shell, hotkeys, hotkeys.popup, ShortcutState::pressed);
    EXPECT_EQ(shell.created.size(), 3u);
}

TEST_F(Setup, AWindowThatCannotBeBuiltIsTriedAgainAtTheNextPress) {
    ASSERT_TRUE(setup(shell, hotkeys));
    // With window_failure set the build fails and no window is kept, so the next press tries
    // again.
    shell.window_failure = "no page popup.html";
    handle_shortcut(shell, hotkeys, hotkeys.popup, ShortcutState::pressed);
    EXPECT_FALSE(shell.window("popup"));
    shell.window_failure.reset();
    handle_shortcut(shell, hotkeys, hotkeys.popup, ShortcutState::pressed);
    EXPECT_TRUE(shell.window("popup"));
}

TEST_F(Setup, ManualSyncPressStartsOneManualPush) {
    ::setenv(server_url_variable, "http://127.0.0.1:1", 1);
    ASSERT_TRUE(setup(shell, hotkeys));
    // Not connected: the push announces it and kicks a reconnect.
    handle_shortcut(shell, hotkeys, hotkeys.manual_sync, ShortcutState::pressed);
    EXPECT_TRUE(shell.recorded->wait_for("sync://not-connected", 10s));
    // The release between the presses starts nothing, so two presses give exactly two reports.
    handle_shortcut(shell, hotkeys, hotkeys.manual_sync, ShortcutState::released);
    handle_shortcut(shell, hotkeys, hotkeys.manual_sync, ShortcutState::pressed);
    // wait_for with a count of 2 waits until the second report arrives.
    EXPECT_TRUE(shell.recorded->wait_for("sync://not-connected", 10s, 2));
    EXPECT_EQ(shell.recorded->count("sync://not-connected"), 2u);
}

}  // namespace
}  // namespace quillane::app

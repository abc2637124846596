// The Qt shell under Xvfb with a tray host and a private session bus
// (with_desktop.sh --tray). Qt WebEngine starts once per process, so the
// whole suite runs inside one application: setup starts the tests on the
// running event loop and exits with their result. Two cases start this
// program again as a child (--child MODE) with a configuration folder of
// their own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "framework/qt/page_scheme.hpp"
#include "framework/qt/testing.hpp"
#include "shell_fixture.hpp"

namespace {

using namespace quillane;
using namespace quillane::shell_fixture;
using framework::qt::testing::has_page;
using framework::qt::testing::view;
using std::chrono::milliseconds;

// Runs every end-to-end case inside one running shell. main builds the shell with the test command
// handler, the window-event recorder, a managed int, a discard delay, a veto and two late-event
// policies. Its setup stores the shell in this pointer and queues RUN_ALL_TESTS on the event loop,
// and the test result becomes the exit code. Each case drives windows, pages and events through
// the shell, then reads the page's own records (window.replies, window.events, window.channels) by
// evaluating script. The globals here are shared between the handlers and the cases, and cases
// rely on what earlier ones leave behind. gtest runs all cases of a suite together, with suites in
// the order their first case appears, so Windows runs first and Discard runs last.
framework::Shell* shell = nullptr;
// Read by the discard veto set in main: while false the veto keeps the hidden page. The Discard
// case sets it to true and never back, which leaves later cases unaffected only because that suite
// runs last.
std::atomic<bool> allow_discard{false};
// Counts the veto's calls, so the Discard case can zero it and then wait for at least two discard
// attempts.
std::atomic<int> veto_calls{0};

// One window event as the builder's listener saw it: the window's label and the event kind.
struct RecordedWindowEvent {
    std::string label;
    framework::WindowEventKind kind;
};
// Appended by the builder's listener for every event of every window. The CloseRequests case
// clears it before it reads front().
std::vector<RecordedWindowEvent> window_events;
// Replies the page asked for with "hold": answered by the test later.
std::vector<std::shared_ptr<framework::Reply>> held_replies;
// The label of each window whose page reached the invoke handler, newest last. The bridge cases
// read back() to check which window a command came from.
std::vector<std::string> invoked_labels;

// Copied into the config's discard_delay in main; the Discard case waits up to 20 s for veto calls
// after it.
constexpr auto discard_delay = milliseconds(300);

// Creates the folder given at build time on every call; mkpath also succeeds when the folder
// already exists.
std::string screenshot_dir() {
    const std::string dir = QUILLANE_SCREENSHOT_DIR;
    QDir().mkpath(QString::fromStdString(dir));
    return dir;
}

void screenshot(const char* label, const char* name) {
    // Saves a grab of the window's view under the given file name; a label with no view is skipped
    // without error.
    if (QWebEngineView* v = view(*shell, label)) v->grab().save(QString::fromStdString(screenshot_dir() + "/" + name));
}

// The stand-in of the program's commands: "echo" replies with its
// arguments on the main thread, "later" from a worker, "hold" not until the
// test says so.
bool invoke(std::string_view label, std::string_view command, json::Value args,
            std::shared_ptr<framework::Reply> reply) {
    // Recorded before the command is matched, so commands this handler rejects still appear in the
    // list.
    invoked_labels.emplace_back(label);
    if (command == "echo") {
        reply->resolve(json::dump(args));
        return true;
    }
    if (command == "later") {
        // The detached thread holds its own copy of the shared reply, so the reply outlives this
        // call. The Bridge case expects the page to get the text as a JSON string.
        std::thread([reply] { reply->resolve("\"from a worker\""); }).detach();
        return true;
    }
    if (command == "hold") {
        // Left unanswered until a case resolves it. The Discard case uses one pending reply to
        // show that an open call keeps the page.
        held_replies.push_back(reply);
        return true;
    }
    // Any other name is left to the shell. The Refusals case expects a name such as Get_Status to
    // come back as "Command Get_Status not found".
    return false;
}

// Quotes the text as a JSON string, which also works as a JavaScript string literal. For example,
// echo becomes "echo" with its quotes, and any quote or backslash inside is escaped before it goes
// into script.
QString js_string(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return QString::fromStdString(out);
}

// Invokes a command from the window's page and waits for the reply message.
json::Value call(const char* label, std::string_view command, std::string_view args_json = "{}") {
    // A null view here makes the evaluate below fail. The script reads like invoke("echo",
    // {"a":1}), and its result is taken as the numeric id under which the page files the reply in
    // window.replies. args_json is pasted in raw, so it must already be valid script.
    QWebEngineView* v = view(*shell, label);
    const int id =
        evaluate(
            v, QStringLiteral("invoke(%1, %2)").arg(js_string(command), QString::fromStdString(std::string(args_json))))
            .toInt();
    const QString reply = QStringLiteral("window.replies[%1]").arg(id);
    // Waits until the page has filled the reply slot. On timeout the caller gets a default
    // json::Value, so the expected fields compare unequal.
    if (!wait_for_script(v, reply + QStringLiteral(" !== undefined"))) return json::Value();
    // The reply object comes back through JSON.stringify as text and is parsed here. The cases
    // then read ["ok"], ["value"] or ["error"].
    const auto text = evaluate(v, QStringLiteral("JSON.stringify(%1)").arg(reply)).toString().toStdString();
    // Text that does not parse also gives the default Value.
    return json::parse_text(text).value_or(json::Value());
}

// The web engine's helper processes started by this one (its zygotes).
int web_engine_children() {
    // Scans every /proc entry and counts the processes whose parent is this process.
    int count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries of /proc that are not processes, and processes that ended during the scan, have
        // no readable stat and are skipped.
        if (!std::getline(stat, line)) continue;
        // A stat line reads like "812 (name) S 811 …". The name sits between the first '(' and the
        // last ')', and the last one is found with rfind because a name may itself contain ')'.
        // The state and the parent pid follow after ") ".
        const auto open = line.find('('), close = line.rfind(')');
        // Guards the substr below, which throws when its start is past the end of the line.
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        // Counts only direct children, matching the name by prefix because stat holds the process
        // name cut short.
        if (parent == self && line.substr(open + 1, close - open - 1).starts_with("QtWebEngineProc")) ++count;
    }
    return count;
}

// The events the main page has received, as "handler:event:payload" in order,
// once every reply to the calls made so far has come (replays follow their
// listen call's reply).
std::string received_events() {
    // The echo round trip comes first. Replies arrive in order, so once it is answered every
    // earlier reply, and each replay that follows a listen reply, has reached the page.
    QWebEngineView* main = view(*shell, "main");
    // "no reply" makes the caller's comparison fail with a readable value.
    if (call("main", "echo")["ok"] != true) return "no reply";
    return evaluate(main,
                    "window.events.filter((e) => e.event.startsWith('late://'))"
                    ".map((e) => e.handler + ':' + e.event + ':' + JSON.stringify(e.payload)).join(' ')")
        .toString()
        .toStdString();
}

void listen_on_main(const char* event, int handler) {
    const std::string args = std::string(R"({"event":")") + event + R"(","handler":)" + std::to_string(handler) + "}";
    // The listen reply's value must echo the handler id. A failed ASSERT here returns from this
    // helper only, and the calling case goes on.
    ASSERT_EQ(call("main", "plugin:event|listen", args)["value"], handler);
}

// ---- Made at the first show (first: no window has been shown yet) ----------

TEST(Windows, NoWebEngineUntilAWindowIsShownAndLateEventsReachThePage) {
    // Long enough for any page the start would still make.
    QTest::qWait(1500);
    // Holds because the Windows suite is the first to run, so main has never been shown yet.
    ASSERT_FALSE(has_page(*shell, "main")) << "no page while every window is hidden";
    // Zero helper processes means the web engine, and with it any profile, has not been started.
    EXPECT_EQ(web_engine_children(), 0) << "and no profile: the web engine has not started";

    // These emits happen before any page exists, so only the late-event policies set in main
    // decide what survives.
    auto events = shell->events();
    (void)events->emit_json("late://standing", R"({"n":1})");
    (void)events->emit_json("late://standing", R"({"n":2})");
    (void)events->emit_json("late://unseen", "null");
    (void)events->emit_json("late://plain", "null");

    auto handle = shell->get_window("main");
    // The first show makes the page; wait_for_page then waits for it to load.
    ASSERT_TRUE(handle->show().ok());
    QWebEngineView* main = view(*shell, "main");
    ASSERT_TRUE(wait_for_page(main));
    // Showing has started the web engine's helper processes.
    EXPECT_GT(web_engine_children(), 0);

    // The page listens after the events: the standing one with its last
    // payload, the unseen one once, the plain one is gone.
    listen_on_main("late://standing", 1);
    listen_on_main("late://unseen", 2);
    listen_on_main("late://plain", 3);
    EXPECT_EQ(received_events(), R"(1:late://standing:{"n":2} 2:late://unseen:null)");
    // Handler 4 gets standing's {"n":2} again. Handler 5 gets nothing, because handler 2 already
    // saw unseen on a shown page.
    listen_on_main("late://standing", 4);
    listen_on_main("late://unseen", 5);
    EXPECT_EQ(received_events(), R"(1:late://standing:{"n":2} 2:late://unseen:null 4:late://standing:{"n":2})")
        << "the standing one again, the unseen one was seen";

    // After the withdraw, handler 6 gets no replay of standing.
    events->withdraw("late://standing");
    listen_on_main("late://standing", 6);
    // An unseen event while a shown page listens is seen at once.
    (void)events->emit_json("late://unseen", "1");
    listen_on_main("late://unseen", 7);
    EXPECT_EQ(received_events(), R"(1:late://standing:{"n":2} 2:late://unseen:null 4:late://standing:{"n":2} )"
                                 R"(2:late://unseen:1 5:late://unseen:1)");

    // Hidden, a listening page gets it live but has not shown it: a later
    // listener gets it too, until the window shows.
    ASSERT_TRUE(handle->hide().ok());
    // Empties the page's record so the next expected string starts fresh.
    evaluate(main, "window.events = []");
    (void)events->emit_json("late://unseen", "2");
    listen_on_main("late://unseen", 8);
    // Handlers 2, 5 and 7 get "2" live. Handler 8 gets it as a replay, because the hidden window
    // has not shown it.
    EXPECT_EQ(received_events(), "2:late://unseen:2 5:late://unseen:2 7:late://unseen:2 8:late://unseen:2");
    ASSERT_TRUE(handle->show().ok());
    listen_on_main("late://unseen", 9);
    // After the show, handler 9 gets no replay and nothing new appears.
    EXPECT_EQ(received_events(), "2:late://unseen:2 5:late://unseen:2 7:late://unseen:2 8:late://unseen:2");
    // Leaves main hidden with an empty record for the cases after this one.
    ASSERT_TRUE(handle->hide().ok());
    evaluate(main, "window.events = []");
}

// An emit of an epoch that the withdraw of a later one has ended is neither
// kept nor delivered, whether it reached the shell before the withdraw or
// after it (an emit from a worker that read its epoch just before it moved).
TEST(Windows, AStandingEventOfAnEndedEpochIsNeitherKeptNorDelivered) {
    auto handle = shell->get_window("main");
    ASSERT_TRUE(handle->show().ok());
    QWebEngineView* main = view(*shell, "main");
    ASSERT_TRUE(wait_for_page(main));
    // Handler 20 listens before any emit, so it gets every delivered emit live.
    listen_on_main("late://standing", 20);
    evaluate(main, "window.events = []");
    // Lists "handler:payload" for handlers 20 and up, after received_events has made sure every
    // reply is in.
    const auto seen = [&] {
        (void)received_events();  // every call so far has been answered
        return evaluate(main,
                        "window.events.filter((e) => e.handler >= 20)"
                        ".map((e) => e.handler + ':' + JSON.stringify(e.payload)).join(' ')")
            .toString()
            .toStdString();
    };

    auto events = shell->events();
    (void)events->emit_json_at("late://standing", R"({"epoch":5})", 5);
    // Ends the epochs below 6, which drops the kept {"epoch":5}.
    events->withdraw_before("late://standing", 6);
    (void)events->emit_json_at("late://standing", R"({"epoch":5,"after":true})", 5);
    // Handler 21 gets no replay: the kept payload was withdrawn, and the late epoch-5 emit was
    // neither delivered nor kept.
    listen_on_main("late://standing", 21);
    EXPECT_EQ(seen(), R"(20:{"epoch":5})") << "the ended epoch's emit after the withdraw is dropped, and not kept";

    (void)events->emit_json_at("late://standing", R"({"epoch":6})", 6);
    // The epoch-6 emit went live to handlers 20 and 21, and handler 22 gets it as a replay. That
    // gives the four entries below.
    listen_on_main("late://standing", 22);
    EXPECT_EQ(seen(), R"(20:{"epoch":5} 20:{"epoch":6} 21:{"epoch":6} 22:{"epoch":6})") << "the new epoch's stands";
    // Ends the standing payload and hides main, so later cases start without a kept payload.
    events->withdraw("late://standing");
    ASSERT_TRUE(handle->hide().ok());
}

// ---- Pages and the policy ------------------------------------------------

TEST(Pages, PolicyRefusesInlineScriptsAndRunsModules) {
    QWebEngineView* main = view(*shell, "main");
    // The page made by the first Windows case stays while main is hidden, so these cases find it
    // loaded without a show.
    ASSERT_TRUE(wait_for_page(main));
    EXPECT_EQ(evaluate(main, "location.origin").toString(), "quillane://app");
    EXPECT_TRUE(evaluate(main, "window.isSecureContext").toBool());
    // These flags are set by the served page's own scripts. A module and a hashed inline script
    // ran; a plain inline script and a dynamically added one were refused.
    EXPECT_TRUE(evaluate(main, "window.moduleRan === true").toBool());
    EXPECT_TRUE(evaluate(main, "window.hashedRan === true").toBool()) << "an inline script whose hash is listed runs";
    EXPECT_TRUE(evaluate(main, "window.inlineRan === undefined").toBool());
    EXPECT_TRUE(evaluate(main, "window.dynamicRan === undefined").toBool());
    // Refusals are reported as policy violations, and the page collects their directives.
    EXPECT_TRUE(wait_for_script(main, "window.violations.some((d) => d.startsWith('script-src'))"));
    // The policy arrives as a meta element placed first in the head, which is the rule the
    // PolicyMeta case checks directly.
    EXPECT_EQ(evaluate(main, "document.head.firstElementChild.httpEquiv").toString(), "Content-Security-Policy");
    // The page's non-ASCII text comes through intact, so it was decoded as UTF-8.
    EXPECT_EQ(evaluate(main, "document.getElementById('text').textContent").toString(),
              QString::fromUtf8("Tiếng Việt"));
    EXPECT_EQ(evaluate(main, "typeof fetch === 'function' && typeof QWebChannel").toString(), "function");
}

TEST(Pages, ServedFilesAndMisses) {
    QWebEngineView* main = view(*shell, "main");
    ASSERT_TRUE(wait_for_page(main));
    // XMLHttpRequest reaches the scheme (fetch() to a custom scheme does not in Qt 6.4).
    const auto get = [&](const char* path) {
        return evaluate(main,
                        QStringLiteral("(() => { try { const r = new XMLHttpRequest(); r.open('GET', '%1', false); "
                                       "r.send(); return r.status + ' ' + r.getResponseHeader('content-type') + ' ' "
                                       "+ r.responseText.length; } catch (e) { return e.name; } })()")
                            .arg(QLatin1String(path)))
            .toString()
            .toStdString();
    };
    // The largest asset comes back whole, with the JavaScript type.
    EXPECT_EQ(get("/assets/large.js"), "200 text/javascript; charset=utf-8 " + std::to_string(largest_asset_size));
    // An unknown path still gets 200 with the HTML type. Only the first 29 characters (status,
    // type and the space after it) are compared, so the body's length is not checked.
    EXPECT_EQ(get("/no/such/file").substr(0, 29), "200 text/html; charset=utf-8 ");
    // A different host of the same scheme makes the request throw.
    EXPECT_EQ(get("quillane://other/index.html"), "NetworkError") << "another host of the scheme serves nothing";
}

TEST(Pages, PolicyMetaIsTheFirstElementOfTheHead) {
    struct Case {
        const char* document;
        const char* expected;
    };
    // Each expected text marks the meta's place with <M>. It goes right after the head's opening
    // tag, in any letter case and with any attributes, but never after <header>. With no head, one
    // is made after <html …>, after the doctype, or at the very start.
    const Case cases[] = {
        {"<html><head><title>t</title></head></html>", "<html><head><M><title>t</title></head></html>"},
        {"<!DOCTYPE html><HTML><HEAD lang=\"x\"><meta charset=utf-8>",
         "<!DOCTYPE html><HTML><HEAD lang=\"x\"><M><meta charset=utf-8>"},
        {"<html><header></header><head>", "<html><header></header><head><M>"},
        {"<html lang=en><body>x</body></html>", "<html lang=en><head><M></head><body>x</body></html>"},
        {"<!doctype html><p>x", "<!doctype html><head><M></head><p>x"},
        {"plain", "<head><M></head>plain"},
    };
    // The policy text a 'b' "c" <&> is escaped for the attribute: double quotes, <, & and > become
    // entities, and single quotes stay.
    const std::string meta =
        R"(<meta http-equiv="Content-Security-Policy" content="a 'b' &quot;c&quot; &lt;&amp;&gt;">)";
    for (const auto& c : cases) {
        std::string expected = c.expected;
        // Replaces <M> with the meta, so each row only has to show where the meta goes.
        expected.replace(expected.find("<M>"), 3, meta);
        EXPECT_EQ(framework::qt::with_policy_meta(c.document, "a 'b' \"c\" <&>"), expected) << c.document;
    }
}

// ---- The bridge ----------------------------------------------------------

TEST(Bridge, RoundTripFromMainThreadAndWorker) {
    ASSERT_TRUE(wait_for_page(view(*shell, "main")));
    // A non-ASCII character, an escaped quote and a mixed list must all come back unchanged
    // through echo.
    const auto echoed = call("main", "echo", R"({"text":"ü\"x","list":[1,null,true]})");
    EXPECT_EQ(echoed["ok"], true);
    EXPECT_EQ(echoed["value"], json::parse_text(R"({"text":"ü\"x","list":[1,null,true]})").value());
    // The handler saw the command as coming from main.
    EXPECT_EQ(invoked_labels.back(), "main");
    // The worker's reply must still reach the page.
    const auto later = call("main", "later");
    EXPECT_EQ(later["ok"], true);
    EXPECT_EQ(later["value"], "from a worker");
    // Answered by the shell's app plugin; the test handler knows no plugin: names.
    EXPECT_EQ(call("main", "plugin:app|version")["value"], "0.7.6");
}

TEST(Bridge, RefusalsCarryTheirExactTexts) {
    ASSERT_TRUE(wait_for_page(view(*shell, "main")));
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // ACL refusals and unknown names both quote the command. Bad arguments name the command, with
    // a reason when one is given. The echo row is refused by the shell before the handler runs,
    // because its args are not an object.
    const Case cases[] = {
        {"plugin:window|set_title", "{}", "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:global-shortcut|register", "{}", "Command plugin:global-shortcut|register not allowed by ACL"},
        {"plugin:app|name", "{}", "Command plugin:app|name not found"},
        {"Get_Status", "{}", "Command Get_Status not found"},
        {"echo", "[1]", "invalid args for command echo: not an object"},
        {"plugin:event|listen", R"({"event":1})", "invalid args for command plugin:event|listen"},
    };
    for (const auto& c : cases) {
        const auto reply = call("main", c.command, c.args);
        EXPECT_EQ(reply["ok"], false) << c.command;
        EXPECT_EQ(reply["error"], c.error) << c.command;
    }
}

TEST(Bridge, RegisteredCommandSendsOnItsChannelFromAWorker) {
    // How a service registers a granted key: the updater's download sends its
    // progress on the channel the page passed, then replies.
    shell->register_command("plugin:updater|download_and_install", [](framework::PluginCall call) {
        const auto channel = call.args["onEvent"]["__channel__"].get<std::int64_t>();
        // The call is moved into the worker, which sends three messages and then resolves. The
        // case checks that all three arrive before the reply, and in order.
        std::thread([call = std::move(call), channel] {
            (void)call.channel(channel, R"({"event":"Started","data":{"contentLength":8}})");
            (void)call.channel(channel, R"({"event":"Progress","data":{"chunkLength":8}})");
            (void)call.channel(channel, R"({"event":"Finished"})");
            call.reply->resolve("null");
        }).detach();
    });
    QWebEngineView* main = view(*shell, "main");
    ASSERT_TRUE(wait_for_page(main));
    // Empties the page's channel record so only this command's messages are counted.
    evaluate(main, "window.channels = []");
    const auto reply = call("main", "plugin:updater|download_and_install", R"({"onEvent":{"__channel__":5}})");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(evaluate(main, "window.channels.map((m) => m.channel + ':' + m.message.event).join(' ')").toString(),
              "5:Started 5:Progress 5:Finished")
        << "channel messages come before the reply, in order";
    EXPECT_EQ(evaluate(main, "window.channels[0].message.data.contentLength").toInt(), 8);
}

TEST(Bridge, WindowsOfOtherLabelsGetOwnCommandsOnly) {
    // A second window with its own label. Its ACL refuses the app plugin, but its echo still
    // reaches the test handler.
    auto made = shell->create_window(popup_window("other"));
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(wait_for_page(view(*shell, "other")));
    EXPECT_EQ(call("other", "plugin:app|version")["error"], "Command plugin:app|version not allowed by ACL");
    EXPECT_EQ(call("other", "echo", R"({"a":1})")["ok"], true);
    EXPECT_EQ(invoked_labels.back(), "other");
    ASSERT_TRUE((*made)->close().ok());
    // Closing finishes later, when the shell drops the window from its list, so the case waits for
    // that.
    EXPECT_TRUE(QTest::qWaitFor([] { return shell->get_window("other") == nullptr; }, 10000));
}

TEST(Builder, ManagedStateIsFoundByType) {
    // The int is the one main put under manage; lookup is by exact type, so an unmanaged type
    // gives nullptr.
    ASSERT_NE(shell->state<int>(), nullptr);
    EXPECT_EQ(*shell->state<int>(), 42);
    EXPECT_EQ(shell->state<std::string>(), nullptr);
    // The first argument the shell keeps is the program's own path.
    EXPECT_EQ(shell->args().at(0), QCoreApplication::applicationFilePath().toStdString());
}

// ---- Events --------------------------------------------------------------

TEST(Events, WorkerEventsReachThePageInOrder) {
    QWebEngineView* main = view(*shell, "main");
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_EQ(call("main", "plugin:event|listen", R"({"event":"test://seq","handler":9})")["value"], 9);
    ASSERT_EQ(call("main", "plugin:event|listen", R"({"event":"test://done","handler":10})")["value"], 10);

    std::mutex mutex;
    std::vector<std::thread::id> listener_threads;
    // A native listener that records the thread each call runs on, under the mutex because it runs
    // off the main thread.
    const auto id = shell->listen("test://seq", [&](std::string_view) {
        std::lock_guard lock(mutex);
        listener_threads.push_back(std::this_thread::get_id());
    });
    constexpr int count = 300;
    std::thread::id worker;
    auto events = shell->events();
    // The coroutine runs on the shell's runtime. It stores its thread id in worker and emits 0 to
    // 299 from there. worker is only read after done is ready.
    auto done = shell->runtime().spawn_future(
        [](std::shared_ptr<framework::EventSink> sink, std::thread::id& worker) -> boost::asio::awaitable<void> {
            worker = std::this_thread::get_id();
            for (int i = 0; i < count; ++i) (void)sink->emit_json("test://seq", std::to_string(i));
            co_return;
        }(events, worker));
    // qWaitFor keeps the event loop turning while the worker emits, so the page's deliveries can
    // go on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.wait_for(0s) == std::future_status::ready; }, 10000));
    ASSERT_TRUE(wait_for_script(main, QStringLiteral("window.events.length >= %1").arg(count)));
    // The page must have them in emit order: "0,1,…,299".
    EXPECT_EQ(evaluate(main, "window.events.map((e) => e.payload).join(',')").toString().toStdString(), [] {
        std::string s;
        for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(i);
        return s;
    }());
    EXPECT_TRUE(evaluate(main, "window.events.every((e) => e.handler === 9 && e.event === 'test://seq')").toBool());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(listener_threads.size(), static_cast<std::size_t>(count));
        // Every native listener call ran on the emitting worker, not on the main thread.
        for (const auto& t : listener_threads) EXPECT_EQ(t, worker) << "listeners run on the emitting thread";
    }
    shell->unlisten(id);

    // After unlisten the page gets nothing more of that event.
    EXPECT_EQ(call("main", "plugin:event|unlisten", R"({"event":"test://seq","eventId":9})")["value"], nullptr);
    (void)events->emit_json("test://seq", "-1");
    (void)events->emit_json("test://done", R"({"k":"v"})");
    ASSERT_TRUE(wait_for_script(main, "window.events.some((e) => e.event === 'test://done')"));
    // 300 sequence events plus the done event, so the -1 was dropped.
    EXPECT_EQ(evaluate(main, "window.events.length").toInt(), count + 1);
    EXPECT_EQ(evaluate(main, "JSON.stringify(window.events[window.events.length - 1].payload)").toString(),
              R"({"k":"v"})");
    // Emitting to a label with no window fails.
    EXPECT_FALSE(shell->emit_to("nobody", "test://done", "null").ok());
}

// ---- Windows -------------------------------------------------------------

TEST(Windows, MainIsCreatedHiddenWithItsSizes) {
    QWebEngineView* main = view(*shell, "main");
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(main->size(), QSize(640, 480));
    EXPECT_EQ(main->minimumSize(), QSize(540, 420));
    // A maximum width above 10000 is taken to mean no upper size limit.
    EXPECT_GT(main->maximumWidth(), 10000) << "resizable";
    EXPECT_FALSE(main->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(main->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(main->windowTitle(), "Quillane");
    ASSERT_TRUE(wait_for_page(main)) << "the page made at the first show stays while hidden";
    // A hidden window's page reports itself hidden.
    EXPECT_EQ(evaluate(main, "document.visibilityState").toString(), "hidden");

    auto handle = shell->get_window("main");
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->show().ok());
    ASSERT_TRUE(handle->set_focus().ok());
    // Showing turns the page's visibility state to visible.
    EXPECT_TRUE(wait_for_script(main, "document.visibilityState === 'visible'"));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(main));
    screenshot("main", "main.png");
    // Hidden again for the cases that follow.
    ASSERT_TRUE(handle->hide().ok());
    EXPECT_TRUE(wait_for_script(main, "document.visibilityState === 'hidden'"));
}

TEST(Windows, RuntimeWindowIsFramelessOnTopCentredVisibleAndFocused) {
    // popup_window() uses the label "popup". It is made shown and focused, unlike main.
    auto made = shell->create_window(popup_window());
    ASSERT_TRUE(made.ok()) << made.error();
    QWebEngineView* popup = view(*shell, "popup");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowActive(popup));
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(popup->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(popup->windowFlags() & Qt::WindowType_Mask, Qt::Window) << "listed in the taskbar";
    EXPECT_EQ(popup->size(), QSize(560, 340));
    // Equal minimum and maximum sizes fix the size.
    EXPECT_EQ(popup->minimumSize(), popup->maximumSize()) << "not resizable";
    // Centred on the available area of the primary screen.
    EXPECT_EQ(popup->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    // What the window manager is told.
    const auto id = QString::number(popup->winId());
    // Asked of X directly, so the case checks what reached the display and not only Qt's flags.
    const std::string state = run_tool("xprop", {"-id", id, "_NET_WM_STATE"});
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    // flags, functions, decorations, …: the decorations field is set, to none.
    const std::string motif = run_tool("xprop", {"-id", id, "_MOTIF_WM_HINTS"});
    EXPECT_NE(motif.find("= 0x2, 0x1, 0x0,"), std::string::npos) << motif;

    ASSERT_TRUE(wait_for_page(popup));
    EXPECT_EQ(evaluate(popup, "document.visibilityState").toString(), "visible");
    screenshot("popup", "popup.png");

    // The errors of a window that cannot be made.
    auto again = shell->create_window(popup_window());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "a window with label \"popup\" already exists");
    auto web = popup_window("web");
    web.url = "https://example.com/";
    // A URL outside the app's pages is refused.
    EXPECT_EQ(shell->create_window(web).error(), "invalid window url \"https://example.com/\": not a page path");

    // The page hides its own window; the focus event reaches it on the next show.
    ASSERT_EQ(call("popup", "plugin:event|listen", R"({"event":"window://focus","handler":4})")["value"], 4);
    // The page hides its own window; by the time the reply arrives, the window is already hidden.
    EXPECT_EQ(call("popup", "plugin:window|hide")["value"], nullptr);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(wait_for_script(popup, "document.visibilityState === 'hidden'"));
    auto handle = shell->get_window("popup");
    ASSERT_TRUE(handle->show().ok());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    ASSERT_TRUE(handle->set_focus().ok());
    EXPECT_TRUE(wait_for_script(popup, "window.events.some((e) => e.event === 'window://focus' && e.handler === 4)"));
    // The popup stays open after this case; CloseRequests closes it.
    EXPECT_EQ(
        evaluate(view(*shell, "main"), "window.events.filter((e) => e.event === 'window://focus').length").toInt(), 0)
        << "the focus event goes to its own window only";
}

TEST(Windows, CloseRequestsReachTheListenerWithTheLabel) {
    // Empties the record so front() is the close request made below.
    window_events.clear();
    auto main = shell->get_window("main");
    // The builder's listener hides main and prevents the close, so the window and its handle stay.
    ASSERT_TRUE(main->close().ok());
    ASSERT_FALSE(window_events.empty());
    EXPECT_EQ(window_events.front().label, "main");
    EXPECT_EQ(window_events.front().kind, framework::WindowEventKind::CloseRequested);
    EXPECT_NE(shell->get_window("main"), nullptr) << "the listener prevented the close";

    auto popup = shell->get_window("popup");
    ASSERT_TRUE(popup);
    // The popup has no such rule, so it is destroyed later and leaves the shell's list.
    ASSERT_TRUE(popup->close().ok());
    EXPECT_TRUE(QTest::qWaitFor([] { return shell->get_window("popup") == nullptr; }, 10000));
    // The old handle still exists, but it acts on nothing.
    EXPECT_FALSE(popup->show().ok()) << "a handle of a closed window";
    bool destroyed = false;
    for (const auto& e : window_events)
        destroyed = destroyed || (e.label == "popup" && e.kind == framework::WindowEventKind::Destroyed);
    EXPECT_TRUE(destroyed);
}

TEST(Windows, APageTakenOutOfItsOriginIsLoadedAgainAndOnlyItsOwnDocumentsGetTheBridge) {
    QWebEngineView* main = view(*shell, "main");
    ASSERT_TRUE(wait_for_page(main));
    const QUrl own = main->page()->url();
    // Notes in every main-frame document whether the bridge was put in for it;
    // about:blank shares the local storage of the page that opened it.
    QWebEngineScript probe;
    probe.setName(QStringLiteral("bridge-probe"));
    probe.setInjectionPoint(QWebEngineScript::DocumentCreation);
    probe.setWorldId(QWebEngineScript::MainWorld);
    probe.setSourceCode(
        QStringLiteral("try { localStorage.setItem('bridge in ' + location.protocol, typeof window.__QUILLANE_IPC__); "
                       "} catch (e) {}"));
    main->page()->scripts().insert(probe);
    const QString keys = QStringLiteral("['bridge in about:', 'bridge in quillane:']");
    // Clears keys left by earlier runs, since local storage lives in the profile.
    evaluate(main, keys + QStringLiteral(".forEach((k) => localStorage.removeItem(k)); true"));

    // Navigates from a timer so that this evaluate returns before its document goes away.
    evaluate(main, QStringLiteral("setTimeout(() => { location.href = 'about:blank'; }, 0); true"));
    // The shell loads its own page again, and the probe finds the bridge in that fresh document.
    EXPECT_TRUE(wait_for_script(
        main, QStringLiteral("window.ready === true && localStorage.getItem('bridge in quillane:') === 'object'")))
        << "the window's own page is back";
    EXPECT_EQ(main->page()->url(), own);
    // The probe in about:blank found no bridge.
    EXPECT_EQ(evaluate(main, QStringLiteral("localStorage.getItem('bridge in about:')")).toString(), "undefined");
    // The bridge answers again after the return.
    EXPECT_EQ(call("main", "echo", R"({"back":true})")["value"]["back"], true);

    // Removes the probe and its keys so later loads of main do not run it.
    for (const auto& script : main->page()->scripts().find(QStringLiteral("bridge-probe")))
        main->page()->scripts().remove(script);
    evaluate(main, keys + QStringLiteral(".forEach((k) => localStorage.removeItem(k)); true"));
}

// ---- Tray ----------------------------------------------------------------

TEST(Tray, IconIsEmbeddedAndClicksReachTheHandlers) {
    std::vector<framework::TrayEvent> tray_events;
    std::vector<std::string> menu_events;
    // The handlers write into this case's locals.
    framework::TrayConfig tray = stand_in_tray(22);
    tray.on_tray_event = [&](const framework::TrayEvent& e) { tray_events.push_back(e); };
    tray.on_menu_event = [&](std::string_view id) { menu_events.emplace_back(id); };
    framework::TrayConfig broken = tray;
    // A copy one byte short of its image data is refused.
    broken.rgba.pop_back();
    EXPECT_FALSE(shell->add_tray(broken).ok());
    ASSERT_TRUE(shell->add_tray(tray).ok());

    unsigned long icon = 0;
    const unsigned long root = x11_root();
    // The icon counts as embedded once its window has a parent other than the root window.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            icon = tray_window();
            return icon && x11_parent(icon) != 0 && x11_parent(icon) != root;
        },
        20000))
        << "the tray host embeds the icon";
    // Waits until the icon is viewable so the clicks below land on it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return run_tool("xwininfo", {"-id", QString::number(icon)}).find("IsViewable") != std::string::npos;
        },
        10000));

    const auto click = [&](const char* button) {
        // Moves to 5,5 inside the icon window and clicks; 1 is the left button and 3 the right.
        run_tool("xdotool", {"mousemove", "--window", QString::number(icon), "5", "5", "click", button});
    };
    click("1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tray_events.empty(); }, 10000));
    EXPECT_EQ(tray_events[0].kind, framework::TrayEvent::Kind::Click);
    EXPECT_EQ(tray_events[0].button, framework::MouseButton::Left);
    // A left click reports as a Click with the button's Up state.
    EXPECT_EQ(tray_events[0].state, framework::ButtonState::Up);

    // The right button opens the menu; a click on an item reaches the menu handler.
    QMenu* menu = framework::qt::testing::trays(*shell).back().menu;
    click("3");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray_events.size() >= 2 && menu->isVisible(); }, 10000));
    EXPECT_EQ(tray_events[1].button, framework::MouseButton::Right);
    // The centre of the menu's second item, in screen coordinates; that item's id is expected to
    // be "quit".
    const QPoint item = menu->mapToGlobal(menu->actionGeometry(menu->actions().at(1)).center());
    run_tool("xdotool", {"mousemove", QString::number(item.x()), QString::number(item.y()), "click", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu_events.empty(); }, 10000));
    EXPECT_EQ(menu_events, std::vector<std::string>{"quit"});
}

// ---- Notifications -------------------------------------------------------

TEST(Notifications, ReachTheServiceOrReportItsError) {
    // The private session bus has no notification service yet, so the bus error comes through in
    // the text.
    const auto missing = shell->notify("t", "b");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << missing.error();

    // The file name carries this process's id, so separate runs do not share a record.
    const QString record =
        QDir::temp().filePath(QStringLiteral("quillane-notify-%1.jsonl").arg(QCoreApplication::applicationPid()));
    QFile::remove(record);
    QProcess service;
    service.start(QStringLiteral(QUILLANE_NOTIFICATION_SERVICE), {record});
    // Waits for a first line or for the service to end; only "ready" lets the case go on.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return service.canReadLine() || service.state() == QProcess::NotRunning; }, 20000));
    ASSERT_EQ(service.readLine().trimmed(), "ready");

    // The service writes one JSON line per notification it receives; the first line is checked
    // below.
    const auto shown = shell->notify("Quillane is still running", "It keeps syncing — ü");
    EXPECT_TRUE(shown.ok()) << (shown.ok() ? "" : shown.error());
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto line = json::parse_text(file.readLine().trimmed().toStdString());
    ASSERT_TRUE(line.ok());
    EXPECT_EQ((*line)["app"], "Quillane");
    EXPECT_EQ((*line)["icon"], "quillane");
    EXPECT_EQ((*line)["summary"], "Quillane is still running");
    EXPECT_EQ((*line)["body"], "It keeps syncing — ü");
    // Stops the service and removes its record, so the bus has no service again.
    service.kill();
    service.waitForFinished();
    QFile::remove(record);
}

// ---- Children: storage across a restart, process restart ---------------

// The child's output goes through files: a restarted program inherits them,
// and a pipe closed by this side would end it with SIGPIPE.
std::string run_child(const QString& mode, const QString& config_home) {
    // run_child: the folder doubles as the child's XDG_CONFIG_HOME and as the home of its MODE.out
    // and MODE.err files.
    QDir().mkpath(config_home);
    QProcess child;
    child.setStandardOutputFile(config_home + "/" + mode + ".out");
    child.setStandardErrorFile(config_home + "/" + mode + ".err");
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config_home);
    child.setProcessEnvironment(env);
    // The same program with --child MODE, which main handles before gtest sees the arguments.
    child.start(QCoreApplication::applicationFilePath(), {"--child", mode});
    // Polls for up to 60 s with the event loop running. A child still alive then is killed, and
    // "timeout" is returned.
    if (!QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 60000)) {
        child.kill();
        child.waitForFinished();
        return "timeout";
    }
    QFile out(config_home + "/" + mode + ".out");
    if (!out.open(QIODevice::ReadOnly)) return "no output";
    // The child's trimmed output plus its code; for example "lang=vi" and 0 give "lang=vi exit 0".
    return out.readAll().trimmed().toStdString() + " exit " + std::to_string(child.exitCode());
}

TEST(Storage, LocalStorageSurvivesARestart) {
    // Each run of this case gets the same config folder, so storage written by one child is seen
    // by the next.
    const QString home = QDir(QString::fromLocal8Bit(std::getenv("QUILLANE_TEST_SCRATCH"))).filePath("child-config");
    // A first read finds no stored value: String(null) prints "null". The write stores vi, and the
    // later read finds it in the profile folder checked last.
    EXPECT_EQ(run_child("storage-read", home), "lang=null exit 0");
    EXPECT_EQ(run_child("storage-write", home), "written exit 0");
    EXPECT_EQ(run_child("storage-read", home), "lang=vi exit 0");
    EXPECT_TRUE(QDir(home + "/net.quillane.app/webview").exists());
}

TEST(Process, RestartStartsTheSameProgramWithItsArguments) {
    // This folder becomes the child's XDG_CONFIG_HOME, where its marker files go.
    const QString dir = QDir(QString::fromLocal8Bit(std::getenv("QUILLANE_TEST_SCRATCH"))).filePath("restart");
    QDir().mkpath(dir);
    // The first child restarts through the page command; the second writes what it was given.
    EXPECT_EQ(run_child("restart", dir), "restarting exit 0");
    QFile marker(dir + "/second");
    // The restarted program is not this QProcess's child, so the case waits for the file it writes
    // rather than for its exit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return marker.exists() && marker.size() > 0; }, 60000));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    // The restarted program got the same two arguments.
    EXPECT_EQ(marker.readAll().toStdString(), "--child restart");
}

TEST(Process, PluginsBuildInOrderAndMayEndTheStart) {
    const QString dir = QDir(QString::fromLocal8Bit(std::getenv("QUILLANE_TEST_SCRATCH"))).filePath("plugins");
    // The second plugin ends the start: no window, no setup, its exit code.
    EXPECT_EQ(run_child("early-exit", dir), "build first\nbuild second\nstop second\nstop first exit 5");
    // setup prints and then exits with 7.
    EXPECT_EQ(run_child("exit-code", dir), "setup exit 7");
    // Setup saw main's window, and its popup loaded a page while main still had none.
    EXPECT_EQ(run_child("window-in-setup", dir), "main exists\npopup made\npopup loaded, main without page exit 0");
}

// ---- Under a window manager ----------------------------------------------

std::string x11_tool(const QString& program, const QStringList& args) {
    // x11_tool: runs a tool for up to 10 s and returns its trimmed standard output, or "" when it
    // does not finish.
    QProcess tool;
    tool.start(program, args);
    if (!tool.waitForFinished(10000)) return "";
    return tool.readAllStandardOutput().trimmed().toStdString();
}

// "Normal", "Iconic", or "" when the window manager has set no WM_STATE.
std::string wm_state(WId window) {
    const auto text = x11_tool("xprop", {"-id", QString::number(window), "WM_STATE"});
    // xprop prints a line like "window state: Iconic". The 14 characters of the marker are
    // skipped, and the word up to the next space or newline is kept.
    const auto at = text.find("window state: ");
    if (at == std::string::npos) return "";
    const auto value = text.substr(at + 14);
    return value.substr(0, value.find_first_of(" \n"));
}

// An openbox for the duration of a case; stopped (and the windows given back
// to the root) when it ends.
class WindowManager {
public:
    // running_ is true only when openbox started and the root window carries
    // _NET_SUPPORTING_WM_CHECK, which a window manager sets once it manages the display.
    WindowManager() {
        wm_.start("openbox", {"--sm-disable"});
        running_ = wm_.waitForStarted(10000) &&
                   QTest::qWaitFor(
                       [] {
                           return x11_tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                                  std::string::npos;
                       },
                       20000);
    }
    // Asks openbox to stop and kills it after 10 s; the last wait reaps it either way.
    ~WindowManager() {
        wm_.terminate();
        if (!wm_.waitForFinished(10000)) wm_.kill();
        wm_.waitForFinished();
    }
    // Checked by the case before it relies on openbox.
    bool running() const { return running_; }

private:
    QProcess wm_;
    bool running_ = false;
};

TEST(Windows, ShowBringsAMinimisedWindowBackRaisedAndActive) {
    WindowManager wm;
    ASSERT_TRUE(wm.running()) << "openbox did not start";
    auto handle = shell->get_window("main");
    QWebEngineView* main = view(*shell, "main");
    // Hidden again whatever happens here: the cases after this one need it so.
    const auto hide = qScopeGuard([&] { (void)handle->hide(); });
    ASSERT_TRUE(handle->show().ok());
    ASSERT_TRUE(wait_for_page(main));
    const WId id = main->winId();
    // Waits until openbox has mapped and manages the window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return wm_state(id) == "Normal"; }, 20000)) << wm_state(id);

    // A request that comes while openbox is still taking over the display's
    // windows may go unheard: asked again until it is done.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Asks again on each poll until both X's WM_STATE and Qt report the window minimised.
            if (wm_state(id) != "Iconic") x11_tool("xdotool", {"windowminimize", QString::number(id)});
            return wm_state(id) == "Iconic" && main->isMinimized();
        },
        20000))
        << wm_state(id);
    // A show must undo the minimise and also raise and activate the window.
    ASSERT_TRUE(handle->show().ok());
    EXPECT_TRUE(QTest::qWaitFor([&] { return wm_state(id) == "Normal"; }, 20000)) << wm_state(id);
    // Both X's active window and Qt must agree that main is active.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return x11_tool("xdotool", {"getactivewindow"}) == std::to_string(id) && main->isActiveWindow(); },
        20000))
        << x11_tool("xdotool", {"getactivewindow"}) << " is active, not " << id;
    EXPECT_FALSE(main->isMinimized());
    screenshot("main", "main-unminimised.png");
}

// ---- Discarding the hidden main page (last: it reloads the page) ---------

TEST(Discard, HiddenMainPageIsDiscardedWhenNothingIsInProgress) {
    // main must be hidden with its page loaded; window.marker shows later whether the document was
    // replaced.
    QWebEngineView* main = view(*shell, "main");
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_FALSE(main->isVisible());
    evaluate(main, "window.marker = 1");

    // The program's veto keeps it: attempts are seen, the page stays.
    veto_calls = 0;
    ASSERT_TRUE(QTest::qWaitFor([] { return veto_calls >= 2; }, 20000));
    EXPECT_EQ(main->page()->lifecycleState(), QWebEnginePage::LifecycleState::Active);

    // An unanswered call of the page keeps it too.
    const int hold = evaluate(main, "invoke('hold', {})").toInt();
    ASSERT_TRUE(QTest::qWaitFor([] { return !held_replies.empty(); }, 10000));
    // The veto now allows a discard, yet the open call still keeps the page.
    allow_discard = true;
    veto_calls = 0;
    ASSERT_TRUE(QTest::qWaitFor([] { return veto_calls >= 2; }, 20000));
    EXPECT_EQ(main->page()->lifecycleState(), QWebEnginePage::LifecycleState::Active);
    EXPECT_EQ(evaluate(main, "window.marker").toInt(), 1);

    // Open developer tools make the web engine refuse the discard: the page
    // lives on and still hears what it listens for.
    QWebEnginePage devtools(main->page()->profile());
    main->page()->setDevToolsPage(&devtools);
    evaluate(main, "window.events = []");
    // Handler 20 listens on an event with no late policy, so only live delivery can reach it.
    listen_on_main("late://plain", 20);
    // Answers the open call and waits for its reply, so no call is pending any more.
    held_replies.back()->resolve("null");
    held_replies.clear();
    ASSERT_TRUE(wait_for_script(main, QStringLiteral("window.replies[%1] !== undefined").arg(hold)));
    veto_calls = 0;
    // The veto allows a discard and no call is open, but with developer tools attached the page
    // stays Active.
    ASSERT_TRUE(QTest::qWaitFor([] { return veto_calls >= 2; }, 20000));
    EXPECT_EQ(main->page()->lifecycleState(), QWebEnginePage::LifecycleState::Active);
    (void)shell->events()->emit_json("late://plain", "4");
    // The live emit still reaches the page.
    EXPECT_EQ(received_events(), "20:late://plain:4");
    EXPECT_EQ(evaluate(main, "window.marker").toInt(), 1);

    // Detaching developer tools lets the next attempt discard the page.
    main->page()->setDevToolsPage(nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return main->page()->lifecycleState() == QWebEnginePage::LifecycleState::Discarded; }, 20000));

    // What it would have shown meanwhile waits for the reloaded page.
    (void)shell->events()->emit_json("late://unseen", "3");

    // Showing restores it: a fresh document, and the bridge works again.
    ASSERT_TRUE(shell->get_window("main")->show().ok());
    // Showing makes the page Active right away; the wait below covers the reload.
    EXPECT_EQ(main->page()->lifecycleState(), QWebEnginePage::LifecycleState::Active);
    ASSERT_TRUE(wait_for_page(main)) << evaluate(main,
                                                 "[document.readyState, location.href, typeof window.__QUILLANE_IPC__, "
                                                 "String(window.moduleRan), String(window.marker)].join(' ')")
                                            .toString()
                                            .toStdString()
                                     << " state " << static_cast<int>(main->page()->lifecycleState());
    // The marker is gone, so this is a fresh document.
    EXPECT_TRUE(evaluate(main, "window.marker === undefined").toBool());
    EXPECT_EQ(call("main", "echo", R"({"again":true})")["ok"], true);
    listen_on_main("late://unseen", 1);
    // Handler 1 on the reloaded page gets the replay "3".
    EXPECT_EQ(received_events(), "1:late://unseen:3");
    screenshot("main", "main-restored.png");
    ASSERT_TRUE(shell->get_window("main")->hide().ok());
}

// ---- The program -------------------------------------------------------

framework::AppBuilder builder() {
    // builder: every mode, tests and children alike, shares the test handler and the close rule.
    framework::AppBuilder b;
    b.invoke_handler(invoke);
    b.on_window_event([](framework::Shell&, framework::Window& window, framework::WindowEvent& event) {
        window_events.push_back({window.label(), event.kind});
        // Only main is kept: it is hidden and its close prevented, so CloseRequests finds it
        // afterwards. Every other window closes.
        if (event.kind == framework::WindowEventKind::CloseRequested && window.label() == "main") {
            (void)window.hide();
            event.prevent_close();
        }
    });
    return b;
}

// A plugin that prints what is done with it, and may end the start.
class Recorder final : public framework::Plugin {
public:
    // Recorder: a plugin with a name and an optional exit code, which build passes to the shell's
    // exit.
    Recorder(std::string name, std::optional<int> exit_code) : name_(std::move(name)), exit_code_(exit_code) {}
    std::string_view name() const override { return name_; }
    // Prints the build, and with a code ends the start; the early-exit mode shows that the later
    // plugins and setup then never run.
    Status build(framework::Shell& s) override {
        std::cout << "build " << name_ << std::endl;
        if (exit_code_) s.exit(*exit_code_);
        return {};
    }
    // Prints when the shell stops the plugin.
    void stop() override { std::cout << "stop " << name_ << std::endl; }

private:
    std::string name_;
    std::optional<int> exit_code_;
};

// The child modes: each runs the shell once and prints what it saw.
int child(const std::string& mode, int argc, char** argv) {
    // Each mode prints only what the parent compares, and returns run's exit code or 2.
    auto b = builder();
    if (mode == "early-exit") {
        b.plugin(std::make_unique<Recorder>("first", std::nullopt));
        b.plugin(std::make_unique<Recorder>("second", 5));
        b.plugin(std::make_unique<Recorder>("never", std::nullopt));
        b.setup([](framework::Shell&) -> Status {
            std::cout << "setup" << std::endl;
            return {};
        });
        auto code = b.run(argc, argv, stand_in_config());
        // 2 when the shell could not run at all.
        return code ? *code : 2;
    }
    if (mode == "exit-code") {
        b.setup([](framework::Shell& s) -> Status {
            std::cout << "setup" << std::endl;
            s.exit(7);
            return {};
        });
        auto code = b.run(argc, argv, stand_in_config());
        return code ? *code : 2;
    }
    if (mode == "window-in-setup") {
        // A window setup makes starts the web engine at once and loads its
        // page; the hidden main window still gets none.
        b.setup([](framework::Shell& s) -> Status {
            std::cout << (view(s, "main") ? "main exists" : "no main") << std::endl;
            auto made = s.create_window(popup_window());
            std::cout << (made ? "popup made" : made.error()) << std::endl;
            // Runs once setup has returned and the loop turns. The reference to s holds because
            // run has not yet returned.
            QTimer::singleShot(0, [&s] {
                std::cout << (wait_for_page(view(s, "popup")) ? "popup loaded" : "the popup did not load") << ", "
                          << (has_page(s, "main") ? "main with a page" : "main without page") << std::endl;
                s.exit(0);
            });
            return {};
        });
        auto code = b.run(argc, argv, stand_in_config());
        return code ? *code : 2;
    }
    // Every other mode (storage-write, storage-read, restart) shows main, waits for its page, and
    // exits with 3 when none loads.
    b.setup([mode](framework::Shell& s) -> Status {
        QTimer::singleShot(0, [&s, mode] {
            QWebEngineView* main = view(s, "main");
            (void)s.get_window("main")->show();
            if (!wait_for_page(main)) return s.exit(3);
            if (mode == "storage-write") {
                evaluate(main, "localStorage.setItem('vastrel.lang', 'vi')");
                std::cout << "written" << std::endl;
            } else if (mode == "storage-read") {
                std::cout << "lang="
                          << evaluate(main, "String(localStorage.getItem('vastrel.lang'))").toString().toStdString()
                          << std::endl;
            } else if (mode == "restart") {
                // run_child set XDG_CONFIG_HOME to the case's folder; the "first" marker there
                // tells the first run from the restarted one.
                const QString config = QString::fromLocal8Bit(std::getenv("XDG_CONFIG_HOME"));
                QFile first(config + "/first");
                if (!first.exists()) {
                    first.open(QIODevice::WriteOnly);
                    std::cout << "restarting" << std::endl;
                    evaluate(main, "invoke('plugin:process|restart', {})");
                    return;  // the command exits
                }
                QFile second(config + "/second");
                second.open(QIODevice::WriteOnly);
                // Arguments 1 and 2 are "--child" and the mode; the parent reads them back joined
                // by a space.
                second.write(s.args().at(1).c_str());
                second.write(" ");
                second.write(s.args().at(2).c_str());
            }
            s.exit(0);
        });
        return {};
    });
    auto code = b.run(argc, argv, stand_in_config());
    // The error goes to the child's .err file, and 2 tells the parent that the shell failed.
    if (!code) {
        std::cerr << code.error() << std::endl;
        return 2;
    }
    return *code;
}

}  // namespace

int main(int argc, char** argv) {
    // Child runs are dispatched before gtest can parse the arguments.
    if (argc == 3 && std::string_view(argv[1]) == "--child") return child(argv[2], argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    auto config = stand_in_config();
    config.discard_delay = discard_delay;
    config.late_events = {{"late://standing", framework::LateDelivery::Standing},
                          {"late://unseen", framework::LateDelivery::Unseen}};
    auto b = builder();
    // Found again by type in the Builder case.
    b.manage(std::make_shared<int>(42));
    b.setup([](framework::Shell& s) -> Status {
        shell = &s;
        // Returning true keeps the hidden page. Each call counts, so the Discard case can see
        // attempts.
        s.set_discard_veto([] {
            ++veto_calls;
            return !allow_discard.load();
        });
        // Queued for the running event loop. The test result goes to exit, and run returns it as
        // its code.
        QTimer::singleShot(0, [&s] { s.exit(RUN_ALL_TESTS()); });
        return {};
    });
    auto code = b.run(argc, argv, std::move(config));
    // 2 when the shell itself failed to run.
    if (!code) {
        std::cerr << "the shell failed: " << code.error() << std::endl;
        return 2;
    }
    return *code;
}

// The Qt shell's costs, measured under Xvfb with a tray host:
//
//   with_desktop.sh --tray qt_shell_bench [ROUNDS]
//
// The driver starts this program again for each round, alternating two
// kinds of child, and prints min / median (p99 where it says so):
// - "app": the shell with the stand-in main page declared hidden, as the
//   program starts. It reports the start until its tray icon is embedded,
//   PSS of all its processes idle right after start (no page yet), the first
//   show of the main window (which makes the profile and the page), PSS with
//   the page loaded and hidden, the bridge round trip
//   (page invoke → native reply, on the main thread and from a worker; the
//   reference is Qt's own runJavaScript round trip), serving the largest
//   asset (reference: a 1-byte file), a later show of the main window, a
//   runtime window created on demand, PSS hidden before and after
//   the discard delay, and the show that restores a discarded page.
// - "tray": the same program with no window (reference for start and PSS).

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/json.hpp"
#include "framework/qt/testing.hpp"
#include "shell_fixture.hpp"

namespace {

using namespace quillane;
using namespace quillane::shell_fixture;
using Clock = std::chrono::steady_clock;

constexpr auto discard_delay = std::chrono::seconds(8);
constexpr int bridge_calls = 400;
constexpr int serve_requests = 60;
// The measurements before the discard figures keep the main page (the
// program's veto does the same while a sign-in waits).
bool allow_discard = false;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- PSS of a process and all its descendants -----------------------------

std::map<int, int> parents() {
    std::map<int, int> out;
    for (const auto& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (!ok) continue;
        std::ifstream stat("/proc/" + entry.toStdString() + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid …: comm may hold blanks, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        out[pid] = ppid;
    }
    return out;
}

double pss_mb(int root) {
    const auto tree = parents();
    std::vector<int> pids{root};
    for (std::size_t i = 0; i < pids.size(); ++i)
        for (const auto& [pid, ppid] : tree)
            if (ppid == pids[i]) pids.push_back(pid);
    long kb = 0;
    for (int pid : pids) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0) kb += std::stol(line.substr(4));
    }
    return static_cast<double>(kb) / 1000.0;
}

// ---- Child: one start of the shell ----------------------------------------

// Whether the XEmbed tray icon has been reparented into the tray host.
bool tray_embedded() {
    const unsigned long window = tray_window();
    if (!window) return false;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return false;
    xcb_connection_t* c = x11->connection();
    auto* reply = xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(window)), nullptr);
    if (!reply) return false;
    const bool embedded = reply->parent != reply->root;
    free(reply);
    return embedded;
}

void report(const char* key, double value) { std::cout << key << ' ' << value << std::endl; }

// Page-side loops; they leave their durations (ms) in window.benchResult.
const QString bridge_loop = QStringLiteral(R"JS(
window.benchResult = undefined;
(async () => {
  const out = { main: [], worker: [] };
  for (let i = 0; i < %1; ++i) {
    for (const [key, cmd] of [['main', 'echo'], ['worker', 'later']]) {
      const t = performance.now();
      await window.call(cmd, { i });
      out[key].push(performance.now() - t);
    }
  }
  window.benchResult = out;
})();
)JS");

const QString serve_loop = QStringLiteral(R"JS(
window.benchResult = undefined;
(async () => {
  const get = (path) => new Promise((resolve) => {
    const r = new XMLHttpRequest();
    const t = performance.now();
    r.onloadend = () => resolve(performance.now() - t);
    r.open('GET', path);
    r.send();
  });
  const out = { large: [], small: [] };
  for (let i = 0; i < %1; ++i) {
    out.large.push(await get('/assets/large.js?' + i));
    out.small.push(await get('/assets/tiny.js?' + i));
  }
  window.benchResult = out;
})();
)JS");

// keys: the loop's field, then the figure's name.
bool run_loop(QWebEngineView* v, const QString& loop, std::initializer_list<std::pair<const char*, const char*>> keys) {
    evaluate(v, loop);
    if (!wait_for_script(v, "window.benchResult !== undefined", std::chrono::seconds(120))) {
        std::cerr << "a page loop did not finish" << std::endl;
        return false;
    }
    const auto result = json::parse_text(evaluate(v, "JSON.stringify(window.benchResult)").toString().toStdString());
    if (!result) return false;
    for (const auto& [field, name] : keys) {
        std::cout << name;
        for (const auto& value : result->value(field, json::Value::array())) std::cout << ' ' << value.get<double>();
        std::cout << std::endl;
    }
    return true;
}

double timed_show(framework::Shell& shell, const char* label) {
    QWebEngineView* v = framework::qt::testing::view(shell, label);
    const auto t = Clock::now();
    (void)shell.get_window(label)->show();
    (void)QTest::qWaitForWindowExposed(v, 30000);
    (void)wait_for_script(v, "document.visibilityState === 'visible' && window.ready === true",
                          std::chrono::seconds(30));
    return ms_since(t);
}

void measure_app(framework::Shell& shell, bool with_windows) {
    const int pid = static_cast<int>(QCoreApplication::applicationPid());
    if (!with_windows) {
        QTest::qWait(3000);
        report("pss_tray_only", pss_mb(pid));
        return;
    }
    QWebEngineView* main = framework::qt::testing::view(shell, "main");
    QTest::qWait(3000);  // let start-up work settle before the idle figure
    report("pss_hidden_start", pss_mb(pid));
    report("show_main_first", timed_show(shell, "main"));
    (void)shell.get_window("main")->hide();
    if (!wait_for_page(main)) return;
    QTest::qWait(3000);
    report("pss_hidden_loaded", pss_mb(pid));

    run_loop(main, bridge_loop.arg(bridge_calls), {{"main", "rtt_main_thread"}, {"worker", "rtt_worker"}});
    std::vector<double> reference;
    for (int i = 0; i < bridge_calls; ++i) {
        const auto t = Clock::now();
        (void)evaluate(main, "1");
        reference.push_back(ms_since(t));
    }
    std::cout << "rtt_run_javascript";
    for (double r : reference) std::cout << ' ' << r;
    std::cout << std::endl;
    run_loop(main, serve_loop.arg(serve_requests), {{"large", "serve_largest"}, {"small", "serve_tiny"}});

    report("show_main_later", timed_show(shell, "main"));
    (void)shell.get_window("main")->hide();
    allow_discard = true;

    const auto t = Clock::now();
    auto popup = shell.create_window(popup_window());
    if (popup && wait_for_page(framework::qt::testing::view(shell, "popup"))) report("popup_on_demand", ms_since(t));
    if (popup) (void)(*popup)->close();
    (void)QTest::qWaitFor([&] { return shell.get_window("popup") == nullptr; }, 10000);

    // The discard timer started when main was hidden.
    QTest::qWait(static_cast<int>(std::chrono::milliseconds(discard_delay).count()) - 3000);
    report("pss_hidden_before_discard", pss_mb(pid));
    (void)QTest::qWaitFor([&] { return main->page()->lifecycleState() == QWebEnginePage::LifecycleState::Discarded; },
                          30000);
    QTest::qWait(3000);
    report("pss_discarded", pss_mb(pid));
    report("show_main_discarded", timed_show(shell, "main"));
}

int child(bool with_windows, long long start_ns, int argc, char** argv) {
    const Clock::time_point started{Clock::duration(start_ns)};
    auto config = stand_in_config();
    if (!with_windows) config.windows.clear();
    config.discard_delay = discard_delay;
    auto pages = config.pages.serve;
    config.pages.serve = [pages](std::string_view path) -> std::optional<framework::ServedPage> {
        if (path == "/assets/tiny.js") return framework::ServedPage{"/assets/tiny.js", "text/javascript", "1", false};
        return pages(path);
    };
    framework::Shell* running = nullptr;
    framework::AppBuilder builder;
    builder.invoke_handler([&running](std::string_view, std::string_view command, json::Value args,
                                      std::shared_ptr<framework::Reply> reply) {
        if (command == "echo") {
            reply->resolve(json::dump(args));
            return true;
        }
        if (command == "later") {
            boost::asio::post(running->runtime().executor(), [reply] { reply->resolve("null"); });
            return true;
        }
        return false;
    });
    builder.setup([&](framework::Shell& shell) -> Status {
        running = &shell;
        shell.set_discard_veto([] { return !allow_discard; });
        if (auto added = shell.add_tray(stand_in_tray(44)); !added) return added;
        QTimer::singleShot(0, [&shell, started, with_windows] {
            // Looked at every 2 ms with the event loop running (the tray
            // host's embedding is handled by that loop).
            QEventLoop wait;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (tray_embedded() || ms_since(started) > 30000) wait.quit();
            });
            poll.start(2);
            wait.exec();
            report(with_windows ? "tray_embedded" : "tray_embedded_tray_only", ms_since(started));
            measure_app(shell, with_windows);
            shell.exit(0);
        });
        return {};
    });
    auto code = builder.run(argc, argv, std::move(config));
    if (!code) {
        std::cerr << code.error() << std::endl;
        return 2;
    }
    return *code;
}

// ---- Driver ---------------------------------------------------------------

struct Series {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double at(double q) {
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string_view(argv[1]) == "--child") {
        const bool with_windows = std::string_view(argv[2]) == "app";
        const long long start_ns = std::stoll(argv[3]);
        int child_argc = 1;
        return child(with_windows, start_ns, child_argc, argv);
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::map<std::string, Series> series;
    std::map<std::string, Series> per_round_p99;
    const std::string self = argv[0];
    for (int round = 0; round < rounds; ++round) {
        for (const char* kind : {"app", "tray"}) {
            const auto start = Clock::now().time_since_epoch().count();
            const std::string command = "'" + self + "' --child " + kind + " " + std::to_string(start);
            FILE* pipe = ::popen(command.c_str(), "r");
            if (!pipe) return 1;
            char line[1 << 16];
            std::string text;
            while (std::fgets(line, sizeof line, pipe)) text += line;
            const int status = ::pclose(pipe);
            std::istringstream lines(text);
            std::string row;
            while (std::getline(lines, row)) {
                std::istringstream fields(row);
                std::string key;
                fields >> key;
                std::vector<double> values;
                double v = 0;
                while (fields >> v) values.push_back(v);
                if (values.empty()) continue;
                if (values.size() == 1) {
                    series[key].add(values[0]);
                } else {
                    // A loop's samples: its median and p99 in this round.
                    Series samples{values};
                    series[key].add(samples.at(0.5));
                    per_round_p99[key].add(samples.at(0.99));
                }
            }
            std::fprintf(stderr, "round %d %s: exit %d\n", round + 1, kind, status);
        }
    }
    std::printf("%-28s %10s %10s %10s\n", "figure (ms, MB)", "min", "median", "max");
    for (auto& [key, s] : series) {
        std::printf("%-28s %10.2f %10.2f %10.2f\n", key.c_str(), s.at(0), s.at(0.5), s.at(1));
        if (auto p = per_round_p99.find(key); p != per_round_p99.end())
            std::printf("%-28s %10.2f %10.2f %10.2f\n", (key + " p99").c_str(), p->second.at(0), p->second.at(0.5),
                        p->second.at(1));
    }
    return 0;
}

#include "shell_fixture.hpp"

#include <QApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

namespace quillane::shell_fixture {

namespace {

// The second inline script must equal `hashed_inline_script` byte for byte, or its listed hash
// will not match; the first inline script's hash is not listed.
constexpr const char* document = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>stand-in</title>
<script>window.inlineRan = true;</script>
<script>window.hashedRan = true;</script>
<script type="module" src="/assets/page.js"></script>
</head><body><p id="text">Tiếng Việt</p></body></html>
)HTML";

// The page side of the tests: records replies, events and channel messages
// that come over the bridge, and shows whether the policy let a script
// added at run time through.
constexpr const char* page_script = R"JS(
window.moduleRan = true;
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push(e.effectiveDirective);
});
const s = document.createElement('script');
s.textContent = 'window.dynamicRan = true;';
document.head.appendChild(s);
window.replies = {};
window.waiters = {};
window.events = [];
window.channels = [];
let next = 1;
window.__QUILLANE_IPC__.onmessage = (text) => {
  const m = JSON.parse(text);
  if (m.t === 'reply') {
    window.replies[m.id] = m;
    const waiter = window.waiters[m.id];
    delete window.waiters[m.id];
    if (waiter) waiter(m);
  }
  else if (m.t === 'event') window.events.push(m);
  else if (m.t === 'channel') window.channels.push(m);
};
window.invoke = (cmd, args) => {
  const id = next++;
  window.__QUILLANE_IPC__.post(JSON.stringify({ t: 'invoke', id, cmd, args }));
  return id;
};
// A promise of the reply message.
window.call = (cmd, args) => new Promise((resolve) => {
  window.waiters[next] = resolve;
  invoke(cmd, args);
});
window.ready = true;
)JS";

// One served entry: its MIME type and its whole body.
struct File {
    std::string mime;
    std::string body;
};

// Built once, on the first call, and handed out as a shared pointer so the serve lambda keeps the
// table alive for as long as it exists.
std::shared_ptr<const std::map<std::string, File, std::less<>>> files() {
    static const auto table = [] {
        auto t = std::make_shared<std::map<std::string, File, std::less<>>>();
        (*t)["/index.html"] = {"text/html", document};
        (*t)["/popup.html"] = {"text/html", document};
        (*t)["/assets/page.js"] = {"text/javascript", page_script};
        // Padding with '/' puts slashes at the start of the line after the newline, so the rest
        // reads as a JavaScript line comment and the script still runs at the full size.
        std::string large = "window.largeLoaded = true;\n";
        large.resize(largest_asset_size, '/');
        (*t)["/assets/large.js"] = {"text/javascript", large};
        return t;
    }();
    return table;
}

// A CSP source expression, 'sha256-' plus the base64 SHA-256 of the script's exact bytes, quotes
// included.
std::string hash_source(std::string_view script) {
    const QByteArray digest = QCryptographicHash::hash(QByteArray(script.data(), static_cast<qsizetype>(script.size())),
                                                       QCryptographicHash::Sha256);
    return "'sha256-" + digest.toBase64().toStdString() + "'";
}

}  // namespace

framework::PageSource stand_in_pages() {
    framework::PageSource pages;
    // Trailing slashes are stripped except on "/", then each candidate is tried in order:
    // "/popup/" becomes "/popup", misses, and matches "/popup.html"; "/nothing.js" ends at the
    // "/index.html" fallback. The last field marks the page as HTML.
    pages.serve = [table = files()](std::string_view request) -> std::optional<framework::ServedPage> {
        std::string path(request);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == "/" || path.empty()) path = "/index.html";
        for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
            if (const auto it = table->find(candidate); it != table->end())
                return framework::ServedPage{candidate, it->second.mime, it->second.body,
                                             it->second.mime == "text/html"};
        }
        return std::nullopt;
    };
    pages.policy = [](std::string_view) {
        std::string csp(production_csp);
        // The hash goes straight after "script-src 'self'": "script-src 'self'; connect-src"
        // becomes "script-src 'self' 'sha256-…'; connect-src", so the unhashed inline script and
        // the run-time script stay blocked.
        const auto at = csp.find("script-src 'self'") + std::string_view("script-src 'self'").size();
        csp.insert(at, " " + hash_source(hashed_inline_script));
        return csp;
    };
    return pages;
}

// Allows a call only when all three hold: one of the three labels, a local page, and a listed
// command. ("main", true, "plugin:window|hide") passes; any other label or a non-local page is
// refused with the ACL text.
framework::CallDecision stand_in_capability(std::string_view label, bool local, std::string_view command) {
    static constexpr std::string_view granted[] = {"plugin:app|name",
                                                   "plugin:app|version",
                                                   "plugin:event|listen",
                                                   "plugin:event|unlisten",
                                                   "plugin:process|restart",
                                                   "plugin:updater|check",
                                                   "plugin:updater|download_and_install",
                                                   "plugin:window|hide",
                                                   "plugin:window|start_dragging"};
    const bool window = label == "main" || label == "popup" || label == "history";
    bool key = false;
    for (auto g : granted) key = key || g == command;
    if (window && local && key) return {true, {}};
    return {false, "Command " + std::string(command) + " not allowed by ACL"};
}

framework::WindowConfig main_window() {
    framework::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Quillane";
    w.width = 640;
    w.height = 480;
    w.min_width = 540;
    w.min_height = 420;
    w.visible = false;
    return w;
}

framework::WindowConfig popup_window(std::string label) {
    framework::WindowConfig w;
    w.label = std::move(label);
    w.url = "popup.html";
    w.title = "Quillane";
    w.width = 560;
    w.height = 340;
    w.resizable = false;
    w.decorations = false;
    w.always_on_top = true;
    w.centered = true;
    return w;
}

framework::AppConfig stand_in_config() {
    framework::AppConfig config;
    config.product_name = "Quillane";
    config.version = "0.7.6";
    config.identifier = "net.quillane.app";
    config.icon_name = "quillane";
    config.windows = {main_window()};
    config.pages = stand_in_pages();
    config.capability = stand_in_capability;
    // A 32 × 32 RGBA icon: each pixel gets blue 0xd0 and alpha 0xff, with red and green left at 0.
    config.window_icon_width = config.window_icon_height = 32;
    config.window_icon_rgba.assign(32 * 32 * 4, 0);
    for (std::size_t i = 0; i < config.window_icon_rgba.size(); i += 4) {
        config.window_icon_rgba[i + 2] = 0xd0;  // a blue square
        config.window_icon_rgba[i + 3] = 0xff;
    }
    return config;
}

framework::TrayConfig stand_in_tray(int size) {
    framework::TrayConfig tray;
    tray.width = tray.height = size;
    tray.rgba.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
    // Starting at byte 3 with a step of 8 sets the alpha of pixels 0, 2, 4 and so on; a size of 16
    // gives 1024 bytes and 128 opaque pixels.
    for (std::size_t i = 3; i < tray.rgba.size(); i += 8) tray.rgba[i] = 0xff;  // black, every other pixel opaque
    tray.icon_as_template = true;
    tray.menu = {{"show", "Show Quillane"}, {"quit", "Quit"}};
    tray.menu_on_left_click = false;
    return tray;
}

// The result slot is shared so that a callback arriving after a timeout still has somewhere to
// write. The weak pointer lets that late callback skip quitting a loop that is already gone. The
// check before exec covers a callback that has already run.
QVariant evaluate(QWebEngineView* view, const QString& script, std::chrono::milliseconds timeout) {
    if (!view) return {};
    // An event loop of its own, left as soon as the value is there (a
    // polling wait would add its polling period to every call).
    auto result = std::make_shared<std::optional<QVariant>>();
    auto loop = std::make_shared<QEventLoop>();
    view->page()->runJavaScript(script, [result, weak = std::weak_ptr<QEventLoop>(loop)](const QVariant& v) {
        *result = v;
        if (auto l = weak.lock()) l->quit();
    });
    if (!result->has_value()) {
        QTimer::singleShot(timeout, loop.get(), &QEventLoop::quit);
        loop->exec();
    }
    return result->value_or(QVariant());
}

// Each look can itself take up to 5 s, so the whole wait can outlast `timeout` by that much.
bool wait_for_script(QWebEngineView* view, const QString& script, std::chrono::milliseconds timeout) {
    // Between two looks the event loop runs (QTest::qWait would sleep in
    // 10 ms steps and hold every page message back meanwhile).
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (evaluate(view, script, 5s).toBool()) return true;
        QEventLoop pause;
        QTimer::singleShot(20, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return false;
}

bool wait_for_page(QWebEngineView* view, std::chrono::milliseconds timeout) {
    return wait_for_script(view, QStringLiteral("window.ready === true"), timeout);
}

// On timeout the process is killed and reaped, and whatever it printed so far is returned.
std::string run_tool(const QString& program, const QStringList& args, std::chrono::milliseconds timeout) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        process.waitForFinished();
    }
    return process.readAllStandardOutput().toStdString();
}

// Compares class names because the tray icon's widget class is not public Qt API.
unsigned long tray_window() {
    // Qt's XEmbed tray icon is a top-level widget of its own class.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (QLatin1String(widget->metaObject()->className()) == QLatin1String("QSystemTrayIconSys"))
            return static_cast<unsigned long>(widget->winId());
    return 0;
}

namespace {
// Takes the number that follows the field's label as hex: "Parent window id: 0x1a00003" gives
// 0x1a00003. Returns nothing when the label is absent, for example when xwininfo failed.
std::optional<unsigned long> xwininfo_field(unsigned long window, const char* field) {
    const std::string out = run_tool(QStringLiteral("xwininfo"),
                                     {QStringLiteral("-children"), QStringLiteral("-id"), QString::number(window)});
    const auto at = out.find(field);
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(out.substr(at + std::string_view(field).size()), nullptr, 16);
}
}  // namespace

unsigned long x11_parent(unsigned long window) { return xwininfo_field(window, "Parent window id: ").value_or(0); }
unsigned long x11_root() {
    // winId gives the probe widget a native window, so xwininfo has a real window to report the
    // root of.
    QWidget probe;
    return xwininfo_field(static_cast<unsigned long>(probe.winId()), "Root window id: ").value_or(0);
}

}  // namespace quillane::shell_fixture

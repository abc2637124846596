#pragma once
// One desktop client for the sync tests and benchmarks: its own runtime,
// recording event sink, in-memory clipboard and AppState, paired with a
// device token of the reference service. Plus a capture of the sync log.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.hpp"
#include "core/app_state.hpp"
#include "core/clipboard.hpp"
#include "eventually.hpp"
#include "fake_clipboard.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "recording_events.hpp"
#include "sync/control.hpp"
#include "temp_dir.hpp"

namespace quillane::testing {

// Every line of the sync logger, level and text, from all clients at once.
class SyncLogCapture final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    // The one capture, attached to the sync logger at debug level on first use.
    static SyncLogCapture& instance() {
        static std::shared_ptr<SyncLogCapture> capture = [] {
            auto sink = std::make_shared<SyncLogCapture>();
            // The capture sees every level; what reaches standard error stays
            // as QUILLANE_LOG says.
            auto& logger = log::sync();
            for (auto& other : logger.sinks()) other->set_level(logger.level());
            logger.sinks().push_back(sink);
            logger.set_level(spdlog::level::debug);
            return sink;
        }();
        return *capture;
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }
    // Lines that start with prefix.
    std::vector<Line> starting_with(const std::string& prefix) const {
        std::vector<Line> out;
        for (auto& line : lines()) {
            if (line.text.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
    std::size_t count(const std::string& prefix) const { return starting_with(prefix).size(); }
    void clear() {
        std::lock_guard lock(lines_mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(lines_mutex_);
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    mutable std::mutex lines_mutex_;
    std::vector<Line> lines_;
};

struct SyncClient {
    std::shared_ptr<framework::Runtime> runtime = std::make_shared<framework::Runtime>(2);
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
    framework::AppHandle app =
        std::make_shared<framework::App>(framework::App{runtime.get(), events, clipboard, {}, {}, {}});
    state::StateHandle state = state::make_state();

    SyncClient(std::string server_url, std::string device_token, std::filesystem::path config_path = {}) {
        state->with_state([&](state::AppState& s) {
            s.server_url = std::move(server_url);
            s.device_token = std::move(device_token);
            s.config_path = std::move(config_path);
        });
    }
    // Supersedes the session and stops the runtime (its tasks are dropped).
    ~SyncClient() {
        state->with_state([](state::AppState& s) { ++s.session_generation; });
        runtime->shutdown();
    }
    SyncClient(const SyncClient&) = delete;
    SyncClient& operator=(const SyncClient&) = delete;

    void start() { sync::start_sync(app, state); }

    bool connected() const {
        return state->with_state([](state::AppState& s) { return s.connected && s.ws_sender.has_value(); });
    }
    bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return eventually([&] { return connected(); }, timeout);
    }
    std::optional<std::string> token() const {
        return state->with_state([](state::AppState& s) { return s.device_token; });
    }
    std::uint64_t generation() const {
        return state->with_state([](state::AppState& s) { return s.session_generation; });
    }
    void set(const std::function<void(state::AppState&)>& change) { state->with_state(change); }

    // text_content of the newest recent-history entry, if there is one.
    std::optional<std::string> newest_history_text() const {
        return state->with_state([](state::AppState& s) -> std::optional<std::string> {
            if (s.recent_history.empty()) return std::nullopt;
            return s.recent_history.front().text_content;
        });
    }

    void copy_text(const std::string& text) { (void)clipboard::set_clipboard_text(*clipboard, text); }
    void copy_image(const clipboard::ClipboardImage& image) { (void)clipboard::set_clipboard_image(*clipboard, image); }
    std::optional<std::string> clipboard_text() const { return clipboard::get_clipboard_text(*clipboard); }
    std::optional<clipboard::ClipboardImage> clipboard_image() const {
        return clipboard::get_clipboard_image(*clipboard);
    }

    // "sync://item" events for items that came from the service (not "local-").
    std::vector<json::Value> received_items() const {
        std::vector<json::Value> out;
        for (const auto& e : events->events_named(sync::event::item)) {
            auto v = e.value();
            if (v["id"].get<std::string>().rfind("local-", 0) != 0) out.push_back(std::move(v));
        }
        return out;
    }
    std::size_t received_texts(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& v : received_items()) n += v["text_content"] == text;
        return n;
    }
};

}  // namespace quillane::testing

#pragma once
// What the service-command suites share: a reference service on loopback, an
// application handle of test doubles, AppState pointed at the service, a
// config.json in a fresh folder and an in-memory credential store.
//
// The process-wide HTTP client gets short limits once per test binary (see
// service_commands_test.cpp): REQUEST_LIMIT for ordinary requests and
// LONG_LIMIT for the AI transform, so stalls end quickly.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/log.hpp"
#include "commands/service_commands.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "memory_credential_store.hpp"
#include "platform/credential_store.hpp"
#include "reference_service.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace quillane::commands::test {

using namespace std::chrono_literals;
using quillane::testing::ReferenceService;

inline constexpr std::chrono::milliseconds REQUEST_LIMIT = 1000ms;
inline constexpr std::chrono::milliseconds LONG_LIMIT = 4000ms;
// Between the two limits, with a margin of a second on both sides.
inline constexpr std::chrono::milliseconds BETWEEN_THE_LIMITS = 2000ms;

// Every message logged to one logger while it is attached.
class CapturedLog final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(spdlog::level::to_string_view(msg.level).data());
        lines_.back() += " " + std::string(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

class ServiceCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_credential_store(store);
        storage::testing::reset_credentials_cache();
        state->with_state([&](state::AppState& s) {
            s.server_url = service.base_url();
            s.config_path = config_path;
        });
    }
    void TearDown() override {
        // Sessions that a test started hold the application handle, and so
        // the runtime that runs them: stop them here rather than let them
        // reconnect to a service that is gone.
        t.runtime->shutdown();
        storage::testing::reset_credentials_cache();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return t.run(std::move(task));
    }

    // A device of the given account (the browser sign-in's one by default)
    // whose token sits in AppState.
    std::string pair_directly(const std::string& account_id = {}) {
        const auto token = service.create_device_token(account_id.empty() ? service.dev_account_id() : account_id);
        EXPECT_TRUE(token);
        state->with_state([&](state::AppState& s) { s.device_token = *token; });
        return *token;
    }

    std::optional<std::string> state_token() {
        return state->with_state([](state::AppState& s) { return s.device_token; });
    }
    std::uint64_t generation() {
        return state->with_state([](state::AppState& s) { return s.session_generation; });
    }
    std::vector<state::ClipItem> recent_history() {
        return state->with_state([](state::AppState& s) {
            return std::vector<state::ClipItem>(s.recent_history.begin(), s.recent_history.end());
        });
    }
    // The device token as the credential store holds it now.
    std::optional<std::string> stored_token() {
        const auto text = store->get(storage::CREDENTIAL_SERVICE, "credentials");
        if (!text) return std::nullopt;
        auto credentials = storage::credentials_from_json(*text);
        return credentials ? credentials->device_token : std::nullopt;
    }
    std::optional<std::string> saved_fingerprint() { return storage::load_config(config_path).device_fingerprint; }

    // The one request recorded for the path; a test failure when there are others.
    quillane::testing::RecordedRequest only_request_to(std::string_view path) {
        auto requests = service.requests_to(path);
        EXPECT_EQ(requests.size(), 1u) << path;
        return requests.empty() ? quillane::testing::RecordedRequest{} : requests.back();
    }
    static std::string header(const quillane::testing::RecordedRequest& request, std::string_view name) {
        return request.header(name);
    }
    static bool has_header(const quillane::testing::RecordedRequest& request, std::string_view name) {
        for (const auto& [key, value] : request.headers)
            if (key == name) return true;
        return false;
    }

    std::string sending_error(std::string_view path_and_query) const {
        return "error sending request for url (" + service.base_url() + std::string(path_and_query) + ")";
    }

    ReferenceService service;
    quillane::testing::TestApp t;
    state::StateHandle state = state::make_state();
    quillane::testing::TempDir dir;
    std::filesystem::path config_path = dir.path() / "net.quillane.app" / "config.json";
    std::shared_ptr<quillane::testing::MemoryCredentialStore> store =
        std::make_shared<quillane::testing::MemoryCredentialStore>();
};

}  // namespace quillane::commands::test

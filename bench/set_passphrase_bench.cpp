// What the set_passphrase command costs the calling (main) thread, and how
// long the page waits for its reply: invoke_handler (which hands the command
// to a runtime task and returns), the reply after the task's key derivation
// and credential write (to an in-memory store), and PBKDF2 on its own.
//
//   set_passphrase_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/credentials.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "platform/credential_store.hpp"
#include "sync/crypto.hpp"

namespace {

using namespace quillane;
using clock_type = std::chrono::steady_clock;

// In-memory credential store keyed by "service/user"; the mutex guards the map because the
// credential write comes from a runtime task rather than the main thread.
class MapStore final : public platform::CredentialStore {
public:
    Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(std::string(service) + "/" + std::string(user));
        // A missing key is an empty optional, not an error.
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Status write(std::string_view service, std::string_view user, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        // A second write to the same key replaces the earlier secret.
        entries_[std::string(service) + "/" + std::string(user)] = std::string(secret);
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

// Fulfils the promise on success and on failure alike, so the main loop's wait ends either way; it
// holds only a reference, so the promise must outlive the reply.
class SignalReply final : public commands::ReplyHandle {
public:
    explicit SignalReply(std::promise<void>& replied) : replied_(replied) {}
    void resolve(std::string) override { replied_.set_value(); }
    void reject(std::string text) override {
        std::fprintf(stderr, "set_passphrase failed: %s\n", text.c_str());
        replied_.set_value();
    }

private:
    std::promise<void>& replied_;
};

struct Figures {
    double best, median, worst;
};

// Sorts its own copy; the median is the element at size/2, e.g. index 10 of 21 runs. Main keeps
// runs at three or more, so front() and back() always exist.
Figures summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

template <class F>
double time_ms(F&& f) {
    const auto start = clock_type::now();
    f();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A count below 3, or a non-numeric one (atoi gives 0), becomes 3.
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    // Installed before any command runs, so the task's credential write lands in MapStore.
    platform::set_credential_store(std::make_shared<MapStore>());
    framework::Runtime runtime;
    auto app = std::make_shared<framework::App>();
    app->runtime = &runtime;
    auto state = state::make_state();
    state->with_state([](state::AppState& s) { s.config_path = "/nonexistent/config.json"; });

    std::vector<double> blocked, replied, derive;
    for (int i = 0; i < runs; ++i) {
        const std::string passphrase = "  correct horse battery staple " + std::to_string(i) + "  ";
        std::promise<void> reply_arrived;
        auto arrived = reply_arrived.get_future();
        // Taken before the blocked timing starts, so the reply time includes the time spent inside
        // invoke_handler.
        const auto start = clock_type::now();
        blocked.push_back(time_ms([&] {
            commands::CommandCall call{
                "set_passphrase", {{"passphrase", passphrase}}, std::make_unique<SignalReply>(reply_arrived)};
            commands::invoke_handler(app, state, call);
        }));
        // The promise is a local of this iteration, so the reply must arrive before it goes out of
        // scope.
        arrived.wait();
        replied.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        // Timed after the reply, so this derivation never overlaps the task's own.
        derive.push_back(time_ms([&] { (void)sync::derive_key(passphrase); }));
    }
    const auto b = summarise(blocked), r = summarise(replied), d = summarise(derive);
    std::printf("runs: %d\n", runs);
    std::printf("main thread inside invoke_handler: best %.3f ms, median %.3f ms, worst %.3f ms\n", b.best, b.median,
                b.worst);
    std::printf("call to reply: best %.1f ms, median %.1f ms, worst %.1f ms\n", r.best, r.median, r.worst);
    std::printf("derive_key alone (%u PBKDF2 iterations): best %.1f ms, median %.1f ms, worst %.1f ms\n",
                sync::KDF_ITERATIONS, d.best, d.median, d.worst);
    // A difference of two medians, not the median of per-run differences: e.g. 105.0 ms to reply
    // and 100.0 ms to derive gives 5.00 ms.
    std::printf("the rest of the reply's wait (median difference): %.2f ms\n", r.median - d.median);
    runtime.shutdown();
    return 0;
}

// How long the set_passphrase command keeps the calling (main) thread busy:
// the whole call through invoke_handler, PBKDF2 on its own, and the rest
// (trim, lock, credential write to an in-memory store, reply).
//
//   set_passphrase_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/credentials.hpp"
#include "framework/app.hpp"
#include "platform/credential_store.hpp"
#include "sync/crypto.hpp"

namespace {

using namespace quillane;
using clock_type = std::chrono::steady_clock;

class MapStore final : public platform::CredentialStore {
public:
    Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(std::string(service) + "/" + std::string(user));
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Status write(std::string_view service, std::string_view user, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        entries_[std::string(service) + "/" + std::string(user)] = std::string(secret);
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

class IgnoreReply final : public commands::ReplyHandle {
public:
    void resolve(std::string) override {}
    void reject(std::string text) override { std::fprintf(stderr, "set_passphrase failed: %s\n", text.c_str()); }
};

struct Figures {
    double best, median, worst;
};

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
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    platform::set_credential_store(std::make_shared<MapStore>());
    auto app = std::make_shared<framework::App>();
    auto state = state::make_state();
    state->with_state([](state::AppState& s) { s.config_path = "/nonexistent/config.json"; });

    std::vector<double> command, derive;
    for (int i = 0; i < runs; ++i) {
        const std::string passphrase = "  correct horse battery staple " + std::to_string(i) + "  ";
        command.push_back(time_ms([&] {
            commands::CommandCall call{"set_passphrase", {{"passphrase", passphrase}},
                                       std::make_unique<IgnoreReply>()};
            commands::invoke_handler(app, state, call);
        }));
        derive.push_back(time_ms([&] { (void)sync::derive_key(passphrase); }));
    }
    const auto c = summarise(command), d = summarise(derive);
    std::printf("runs: %d\n", runs);
    std::printf("set_passphrase through invoke_handler: best %.1f ms, median %.1f ms, worst %.1f ms\n", c.best,
                c.median, c.worst);
    std::printf("derive_key alone (%u PBKDF2 iterations): best %.1f ms, median %.1f ms, worst %.1f ms\n",
                sync::KDF_ITERATIONS, d.best, d.median, d.worst);
    std::printf("the rest of the command (median difference): %.2f ms\n", c.median - d.median);
    return 0;
}

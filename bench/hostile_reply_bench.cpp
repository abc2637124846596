// Peak memory of the REST calls under hostile replies: a history reply of
// 1 GiB, an image blob of 1 GiB (each with and without a Content-Length) and
// a deep JSON reply (16 MiB of "[", and 3 MiB that fits the body limit), each
// made by the reference service as it writes it (never held on that side).
// For each case the peak resident set (VmHWM, reset before the call through
// /proc/self/clear_refs) is compared with the resident set just before the
// call; rounds are interleaved over the cases, min and median printed.
//
// A second table: how long a small request on the shared client takes while
// a package streams into a writer that takes W ms for each piece (the
// package sink runs on the client's thread), against the same request with
// nothing else under way.
//
// Usage: hostile_reply_bench [rounds]   (default 3)

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "commands/backend_calls.hpp"
#include "core/http_client.hpp"
#include "core/update_http.hpp"
#include "reference_service.hpp"
#include "sync/blob_api.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillane;
using testing::GeneratedBody;
using testing::ReferenceService;

long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class T>
T run_on(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    ctx.restart();
    ctx.run();
    return std::move(*result);
}

struct Case {
    const char* name;
    const char* path;
    GeneratedBody body;
    bool blob;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    // As the program sets it (src/app/main.cpp): large blocks go back to the
    // system when freed, so one case's body does not hide the next one's.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    bench::print_machine("start");
    ReferenceService service;
    const auto account = service.create_account("bench@example.test", "password1").value();
    const auto token = service.create_device_token(account).value();
    const std::string base = service.base_url();
    http::Settings settings;
    settings.proxy = http::ProxySettings{};
    (void)http::configure_http_client(settings);
    asio::io_context ctx;

    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    const std::string history = "/api/v1/clipboard/history";
    const std::string blob = "/api/v1/clipboard/itm_bench/blob";
    const std::string item =
        R"({"id":"itm_1","content_type":"text","text_content":"xxxxxxxxxxxxxxxxxxxxxxxx","blob_key":null,"preview":"x","created_at":"2026-01-31T12:00:00.000Z","device_id":"d"},)";
    const std::vector<Case> cases = {
        {"history 1 GiB, no length",
         history.c_str(),
         {.prefix = "{\"items\":[", .unit = item, .bytes = gib, .announce_length = false},
         false},
        {"history 1 GiB, announced", history.c_str(), {.prefix = "{\"items\":[", .unit = item, .bytes = gib}, false},
        {"image blob 1 GiB, no length",
         blob.c_str(),
         {.prefix = "\x89PNG\r\n\x1a\n",
          .unit = "x",
          .bytes = gib,
          .announce_length = false,
          .content_type = "image/png"},
         true},
        {"image blob 1 GiB, announced",
         blob.c_str(),
         {.prefix = "\x89PNG\r\n\x1a\n", .unit = "x", .bytes = gib, .content_type = "image/png"},
         true},
        {"deep JSON 16 MiB", history.c_str(), {.unit = "[", .bytes = 16u << 20}, false},
        {"deep JSON 3 MiB (within the body limit)", history.c_str(), {.unit = "[", .bytes = 3u << 20}, false},
    };

    // Warm up: the client, its thread and a connection exist before the first figure.
    (void)run_on(ctx, backend::request_history(base, token, 50));
    std::vector<std::vector<double>> growth(cases.size());
    std::vector<std::string> outcome(cases.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            service.force_generated_body(c.path, c.body);
            const long idle = status_kib("VmRSS");
            reset_peak();
            if (c.blob) {
                auto got = run_on(ctx, backend::download_blob(base, token, "itm_bench"));
                outcome[i] = got ? "read?" : got.error();
            } else {
                auto got = run_on(ctx, backend::request_history(base, token, 50));
                outcome[i] = got ? "read?" : got.error();
            }
            growth[i].push_back(static_cast<double>(status_kib("VmHWM") - idle) / 1024.0);
            service.clear_forced_status(c.path);
        }
    }
    std::printf("\n| reply | outcome | peak over idle, MiB (min / median) |\n|---|---|---|\n");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto s = bench::summarise(growth[i]);
        std::printf("| %s | %s | %.1f / %.1f |\n", cases[i].name, outcome[i].c_str(), s.min, s.median);
    }

    // A slow package sink against a small request on the same client.
    const std::string package = "/test/bench-package";
    auto small_request_ms = [&] {
        return bench::time_ms([&] { (void)run_on(ctx, backend::request_prompts(base, token)); });
    };
    std::printf(
        "\n| package writer, ms a piece | small request alone, ms (min / median) | while the package streams, ms (min "
        "/ median) |\n|---|---|---|\n");
    for (const int writer_ms : {0, 1, 10}) {
        std::vector<double> alone, busy;
        for (int round = 0; round < std::max(rounds, 5); ++round) {
            alone.push_back(small_request_ms());
            service.force_generated_body(package, {.unit = "p",
                                                   .bytes = 64u << 20,
                                                   .content_type = "application/octet-stream",
                                                   .piece = 16u << 10,
                                                   .pause = std::chrono::milliseconds(1)});
            auto transport = http::make_update_transport(http::http_client());
            asio::io_context download_ctx;
            std::atomic<bool> streaming{false};
            framework::DownloadObserver observer;
            observer.chunk = [&](std::size_t) { streaming = true; };
            std::thread downloader([&] {
                (void)run_on(download_ctx,
                             transport->download(
                                 base + package, 256u << 20,
                                 [writer_ms](std::string_view) {
                                     if (writer_ms > 0)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(writer_ms));
                                     return Status{};
                                 },
                                 observer));
            });
            while (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            busy.push_back(small_request_ms());
            service.drop_all_connections();
            downloader.join();
            service.clear_forced_status(package);
        }
        const auto a = bench::summarise(alone);
        const auto b = bench::summarise(busy);
        std::printf("| %d | %.1f / %.1f | %.1f / %.1f |\n", writer_ms, a.min, a.median, b.min, b.median);
    }
    bench::print_machine("end");
    return 0;
}

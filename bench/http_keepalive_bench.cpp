// One request on a kept-alive connection against one that opens a new
// connection (and, over https, does a new TLS handshake), on loopback against
// the reference service. Run: build/<dir>/bench/http_keepalive_bench

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http_client.hpp"
#include "reference_service.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillane;

std::string test_ca() {
    std::ifstream in(testing::test_ca_pem_path(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

http::Settings settings(bool reuse) {
    http::Settings s;
    s.proxy = http::ProxySettings{};
    s.extra_root_pem = test_ca();
    s.reuse_connections = reuse;
    return s;
}

// One GET of a small reply, body read whole.
void one_request(asio::io_context& ctx, http::HttpClient& client, const std::string& url) {
    std::optional<std::string> error;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto reply = co_await client.send(http::Request(http::Method::get, url));
            if (!reply) {
                error = reply.error();
                co_return;
            }
            auto body = co_await reply->read_bytes();
            if (!body) error = body.error();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ctx.restart();
    ctx.run();
    if (error) throw std::runtime_error(*error);
}

void run_bench(benchmark::State& state, bool tls, bool reuse) {
    testing::ReferenceService service(testing::ServiceOptions{.tls = tls});
    asio::io_context ctx;
    http::HttpClient client(settings(reuse));
    const std::string url = service.base_url() + "/test/status/200?body=ok";
    one_request(ctx, client, url);  // warm up (and open the connection to reuse)
    for (auto _ : state) one_request(ctx, client, url);
    state.SetLabel(std::string(tls ? "https" : "http") + (reuse ? ", kept alive" : ", new connection"));
}

void http_kept_alive(benchmark::State& state) { run_bench(state, false, true); }
void http_new_connection(benchmark::State& state) { run_bench(state, false, false); }
void https_kept_alive(benchmark::State& state) { run_bench(state, true, true); }
void https_new_connection(benchmark::State& state) { run_bench(state, true, false); }

BENCHMARK(http_kept_alive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(http_new_connection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(https_kept_alive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(https_new_connection)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

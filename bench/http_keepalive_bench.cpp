// One request on a kept-alive connection against one that opens a new
// connection (and, over https, does a new TLS handshake), on loopback against
// the reference service.
//
// Wall time only: the client, the service's acceptor and its handlers run on
// different threads, so the calling thread's CPU time would leave most of
// the work out. Each round times a batch of requests of every kind, in an
// order that moves by one each round; the figures are the min and median
// over rounds of the time per request.
//
// Usage: http_keepalive_bench [rounds [requests per batch]]   (default 31, 40)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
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

struct Kind {
    const char* name;
    std::string url;
    std::unique_ptr<http::HttpClient> client;
    std::vector<double> ms_per_request;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
    const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    bench::print_machine("start");
    testing::ReferenceService plain_service;
    testing::ReferenceService tls_service(testing::ServiceOptions{.tls = true});
    const std::string path = "/test/status/200?body=ok";
    Kind kinds[] = {
        {"http, kept alive", plain_service.base_url() + path, std::make_unique<http::HttpClient>(settings(true)), {}},
        {"http, new connection",
         plain_service.base_url() + path,
         std::make_unique<http::HttpClient>(settings(false)),
         {}},
        {"https, kept alive", tls_service.base_url() + path, std::make_unique<http::HttpClient>(settings(true)), {}},
        {"https, new connection",
         tls_service.base_url() + path,
         std::make_unique<http::HttpClient>(settings(false)),
         {}},
    };
    asio::io_context ctx;
    for (auto& k : kinds) one_request(ctx, *k.client, k.url);  // warm up, and open the connections to reuse
    constexpr std::size_t kind_count = std::size(kinds);
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < kind_count; ++i) {
            auto& k = kinds[(i + static_cast<std::size_t>(r)) % kind_count];
            const double ms = bench::time_ms([&] {
                for (int n = 0; n < batch; ++n) one_request(ctx, *k.client, k.url);
            });
            k.ms_per_request.push_back(ms / batch);
        }
    }
    std::printf("%d rounds interleaved, %d requests per batch, wall time per request\n", rounds, batch);
    for (const auto& k : kinds) {
        const auto f = bench::summarise(k.ms_per_request);
        std::printf("  %-24s min %8.1f us   median %8.1f us\n", k.name, f.min * 1000, f.median * 1000);
    }
    bench::print_machine("end");
    return 0;
}

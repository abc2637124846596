// The updater's memory while it downloads, checks and installs a large
// package: the peak resident set (VmHWM) before and after, split into the
// process's own memory (anonymous) and file pages, and the wall time.
//
// The package is served by a small server of this program on loopback that
// streams it from its file in 64 KiB pieces, so the figure is the updater's
// and the HTTP client's alone; the package is signed by a fresh key of the
// minisign tool as releases are.
//
// Usage: updater_download_bench [MiB]   (default 200; at most the updater's 256 MiB limit)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "bench_util.hpp"
#include "core/http_client.hpp"
#include "core/update_http.hpp"
#include "framework/updater.hpp"
#include "minisign_keys.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quillane;

// A field of /proc/self/status in KiB ("VmHWM", "RssAnon", "RssFile").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// Serves "/manifest…" and "/package/<name>" to one client at a time until stopped.
class PackageServer {
public:
    explicit PackageServer(std::filesystem::path package)
        : package_(std::move(package)), acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~PackageServer() {
        // Closing alone does not wake an accept blocked on another thread; a
        // shutdown of the listening socket does.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    void set_manifest(std::string manifest) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(manifest);
    }

private:
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(ctx_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            for (;;) {
                asio::streambuf head;
                asio::read_until(socket, head, "\r\n\r\n", ec);
                if (ec) break;
                std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
                const std::string path = line.substr(4, line.find(' ', 4) - 4);
                if (path.rfind("/manifest", 0) == 0) {
                    std::lock_guard lock(mutex_);
                    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(manifest_.size()) + "\r\n\r\n" + manifest_;
                    asio::write(socket, asio::buffer(reply), ec);
                } else {
                    std::ifstream in(package_, std::ios::binary);
                    const auto size = std::filesystem::file_size(package_);
                    const std::string reply_head =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: " +
                        std::to_string(size) + "\r\n\r\n";
                    asio::write(socket, asio::buffer(reply_head), ec);
                    std::string piece(64 << 10, '\0');
                    while (!ec && in.read(piece.data(), static_cast<std::streamsize>(piece.size())), in.gcount() > 0)
                        asio::write(socket, asio::buffer(piece.data(), static_cast<std::size_t>(in.gcount())), ec);
                }
                if (ec) break;
            }
        }
    }

    std::mutex mutex_;
    std::string manifest_;
    std::filesystem::path package_;
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    testing::TempDir dir;
    testing::MinisignKeys keys;
    const auto package = dir.path() / "quillane-9.0.0";
    {
        std::ofstream out(package, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string signature = keys.sign_update(package, "9.0.0");
    std::filesystem::create_directories(dir.path() / "bin");
    const auto program = dir.path() / "bin" / "quillane";
    testing::write_file(program, "old");

    auto server = std::make_unique<PackageServer>(package);
    server->set_manifest(json::dump(json::Value{
        {"version", "9.0.0"}, {"url", server->base() + "/package/quillane-9.0.0"}, {"signature", signature}}));

    framework::UpdaterSettings settings;
    settings.endpoints = {server->base() + "/manifest/{{current_version}}"};
    settings.pubkey = keys.setting();
    settings.current_version = "0.7.6";
    settings.program_path = program;
    settings.allow_loopback_http = true;
    http::Settings client_settings;
    client_settings.proxy = http::ProxySettings{};
    client_settings.long_request_timeout = std::chrono::minutes(10);
    http::HttpClient client(client_settings);
    auto updater = std::make_shared<framework::Updater>(settings, http::make_update_transport(client));

    const long before_hwm = status_kib("VmHWM");
    std::size_t progress_events = 0;
    long hwm_downloaded = 0;  // once the body is in, before the check
    std::optional<Status> status;
    asio::io_context ctx;
    const double ms = bench::time_ms([&] {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                framework::DownloadObserver observer;
                observer.chunk = [&](std::size_t) { ++progress_events; };
                observer.finished = [&] { hwm_downloaded = status_kib("VmHWM"); };
                status = co_await updater->download_and_install(std::move(observer));
            },
            asio::detached);
        ctx.run();
    });
    if (!status || !*status) {
        std::fprintf(stderr, "install failed: %s\n", status ? status->error().c_str() : "no status");
        return 1;
    }
    std::printf("%s\n", bench::machine_line().c_str());
    std::printf("package %llu MiB: installed in %.0f ms, %zu Progress events\n", static_cast<unsigned long long>(mib),
                ms, progress_events);
    std::printf(
        "peak resident set: %ld KiB before, %ld KiB once downloaded (+%ld KiB), %ld KiB after the check "
        "and install (+%ld KiB); now anonymous %ld KiB, file %ld KiB\n",
        before_hwm, hwm_downloaded, hwm_downloaded - before_hwm, status_kib("VmHWM"), status_kib("VmHWM") - before_hwm,
        status_kib("RssAnon"), status_kib("RssFile"));
    return 0;
}

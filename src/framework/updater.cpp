#include "framework/updater.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/minisign.hpp"
#include "framework/runtime.hpp"

namespace quillane::framework {
namespace {

std::string package_manager_error(const std::filesystem::path& folder) {
    return "cannot install the update: " + folder.string() +
           " is not writable by this user; update through the package manager";
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<std::filesystem::path> program_file(const UpdaterSettings& settings) {
    if (!settings.program_path.empty()) return settings.program_path;
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the installed program: " + ec.message());
    return path;
}

}  // namespace

UpdaterSettings with_test_overrides(UpdaterSettings settings) {
#ifdef QUILLANE_TESTING
    if (const char* endpoint = std::getenv("QUILLANE_TEST_UPDATER_ENDPOINT"); endpoint && *endpoint)
        settings.endpoints = {endpoint};
    if (const char* key = std::getenv("QUILLANE_TEST_UPDATER_PUBKEY"); key && *key) settings.pubkey = key;
#endif
    return settings;
}

std::string offer_json(const UpdateManifest& manifest, std::string_view current_version) {
    std::string out = "{\"version\":";
    json::append_string(out, manifest.version);
    out += ",\"currentVersion\":";
    json::append_string(out, current_version);
    out += ",\"body\":";
    json::append_string(out, manifest.notes);
    out += ",\"date\":";
    json::append_optional(out, manifest.pub_date);
    out += '}';
    return out;
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<UpdateTransport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

boost::asio::awaitable<Result<std::optional<UpdateManifest>>> Updater::check() {
    auto current = parse_semver(settings_.current_version);
    if (!current) co_return fail("the running version is not a semantic version");
    if (settings_.endpoints.empty()) co_return fail("no update endpoint configured");
    std::string last_error;
    for (const auto& endpoint : settings_.endpoints) {
        std::string url =
            fill_update_endpoint(endpoint, settings_.target, settings_.arch, settings_.current_version);
        auto reply = co_await transport_->get(std::move(url));
        if (!reply) {
            last_error = reply.error();
            continue;
        }
        if (reply->status == 204) co_return std::optional<UpdateManifest>{};
        if (reply->status != 200) {
            last_error = "update check failed with status " + std::to_string(reply->status);
            continue;
        }
        auto manifest = parse_update_manifest(reply->body);
        if (!manifest) co_return fail(manifest.error());
        // Only strictly newer: the endpoint is not trusted to know our version.
        if (compare(*parse_semver(manifest->version), *current) <= 0) co_return std::optional<UpdateManifest>{};
        std::lock_guard lock(mutex_);
        offered_ = *manifest;
        co_return std::optional<UpdateManifest>{std::move(*manifest)};
    }
    co_return fail(last_error);
}

boost::asio::awaitable<Status> Updater::download_and_install(DownloadObserver observer) {
    std::optional<UpdateManifest> manifest;
    {
        std::lock_guard lock(mutex_);
        manifest = offered_;
    }
    if (!manifest) {
        auto checked = co_await check();
        if (!checked) co_return fail(checked.error());
        if (!*checked) co_return fail("no update available");
        manifest = std::move(*checked);
    }
    auto program = program_file(settings_);
    if (!program) co_return fail(program.error());
    auto finished = std::move(observer.finished);
    auto bytes = co_await transport_->download(manifest->url, std::move(observer));
    if (!bytes) co_return fail(bytes.error());
    if (finished) finished();
    if (auto verified = verify_package(*manifest, settings_.pubkey, *bytes); !verified) co_return verified;
    co_return install_program_file(*program, *bytes);
}

Status verify_package(const UpdateManifest& manifest, std::string_view pubkey, std::string_view package) {
    auto key = minisign::parse_public_key(pubkey);
    if (!key) return fail("the update key is not usable: " + key.error());
    if (manifest.signature.empty()) return fail("the update is not signed");
    auto trusted = minisign::verify(*key, manifest.signature, bytes_of(package));
    if (!trusted) return fail("the update's signature is not valid: " + trusted.error());
    if (!minisign::trusted_comment_names_file(*trusted, url_file_name(manifest.url)))
        return fail("the update's signature is for another file");
    return {};
}

Status install_program_file(const std::filesystem::path& program, std::string_view bytes) {
    const auto folder = program.has_parent_path() ? program.parent_path() : std::filesystem::path(".");
    if (::access(folder.c_str(), W_OK) != 0)
        return fail(errno == EACCES || errno == EPERM || errno == EROFS ? package_manager_error(folder)
                                                                        : "cannot install the update: " +
                                                                              folder.string() + ": " +
                                                                              std::strerror(errno));
    struct stat old {};
    const mode_t mode = ::stat(program.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;

    std::string temp = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(errno == EACCES || errno == EPERM || errno == EROFS
                        ? package_manager_error(folder)
                        : std::string("cannot install the update: ") + std::strerror(errno));
    auto abandon = [&](const char* stage) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::string("cannot install the update: ") + stage + ": " + std::strerror(saved));
    };
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon("writing");
        at += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) return abandon("setting the file mode");
    if (::fsync(fd) != 0) return abandon("flushing");
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return fail(std::string("cannot install the update: closing: ") + std::strerror(errno));
    }
    if (::rename(temp.c_str(), program.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        return fail(saved == EACCES || saved == EPERM ? package_manager_error(folder)
                                                      : std::string("cannot install the update: ") +
                                                            std::strerror(saved));
    }
    // The rename is durable only once the folder's entry is on disk.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

namespace {

boost::asio::awaitable<void> run_check(std::shared_ptr<Updater> updater, PluginReply reply) {
    try {
        auto result = co_await updater->check();
        if (!result) reply(fail(result.error()));
        else reply(*result ? offer_json(**result, updater->settings().current_version) : std::string("null"));
    } catch (const std::exception& e) {
        reply(fail(std::string("update check stopped: ") + e.what()));
    }
}

boost::asio::awaitable<void> run_install(std::shared_ptr<Updater> updater, std::int64_t channel, ChannelSend send,
                                         PluginReply reply) {
    try {
        DownloadObserver observer;
        observer.started = [=](std::optional<std::uint64_t> length) {
            std::string message = "{\"event\":\"Started\",\"data\":{";
            if (length) message += "\"contentLength\":" + std::to_string(*length);
            send(channel, message + "}}");
        };
        observer.chunk = [=](std::size_t length) {
            send(channel, "{\"event\":\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(length) + "}}");
        };
        observer.finished = [=] { send(channel, "{\"event\":\"Finished\"}"); };
        auto status = co_await updater->download_and_install(std::move(observer));
        reply(status ? Result<std::string>(std::string("null")) : Result<std::string>(fail(status.error())));
    } catch (const std::exception& e) {
        reply(fail(std::string("update stopped: ") + e.what()));
    }
}

}  // namespace

void updater_check(Runtime& runtime, std::shared_ptr<Updater> updater, PluginReply reply) {
    runtime.spawn("updater check", run_check(std::move(updater), std::move(reply)));
}

void updater_download_and_install(Runtime& runtime, std::shared_ptr<Updater> updater, const json::Value& args,
                                  ChannelSend send, PluginReply reply) {
    const json::Value* channel = nullptr;
    if (args.is_object())
        if (auto on_event = args.find("onEvent"); on_event != args.end() && on_event->is_object())
            if (auto id = on_event->find("__channel__"); id != on_event->end() && id->is_number_integer())
                channel = &*id;
    if (channel == nullptr) {
        reply(fail("invalid args `onEvent` for command `download_and_install`: expected a channel"));
        return;
    }
    runtime.spawn("updater install",
                  run_install(std::move(updater), channel->get<std::int64_t>(), std::move(send), std::move(reply)));
}

}  // namespace quillane::framework

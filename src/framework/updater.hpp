#pragma once
// The updater: asks the update endpoint for a newer version, downloads the
// package, checks its minisign signature over the exact downloaded bytes and
// only then replaces the installed program file. There is no path that
// installs a package without a good signature.
//
// Contract:
// - check and download_and_install are coroutines for the async runtime; the
//   network goes through an UpdateTransport (the program gives it the core's
//   HTTP client). Several calls may run at once; the last offered manifest is
//   kept under a lock.
// - Install: the package is written to a new file beside the program file,
//   given the program file's mode, flushed to disk (fsync) and renamed over
//   it, then the folder is flushed; a crash leaves the old program or the new
//   one, never half a file. Restarting is the caller's (the pages call
//   "plugin:process|restart" after the reply).
// - Failures are texts fit for the page's error line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "framework/update_manifest.hpp"

namespace quillane::framework {

class Runtime;

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // tried in order; "{{target}}", "{{arch}}", "{{current_version}}" filled
    std::string pubkey;                  // the minisign public key (see minisign.hpp for the forms)
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    // The installed program file to replace; empty: the running executable
    // (/proc/self/exe).
    std::filesystem::path program_path;
};

// Builds that define QUILLANE_TESTING let the environment replace the
// endpoint (QUILLANE_TEST_UPDATER_ENDPOINT) and the key
// (QUILLANE_TEST_UPDATER_PUBKEY); other builds ignore both variables.
UpdaterSettings with_test_overrides(UpdaterSettings settings);

struct DownloadObserver {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
    std::function<void()> finished;  // the whole body is in (before the signature check)
};

class UpdateTransport {
public:
    struct Reply {
        int status = 0;
        std::string body;
    };
    virtual ~UpdateTransport() = default;
    // A GET and its whole reply; a status is not an error.
    virtual boost::asio::awaitable<Result<Reply>> get(std::string url) = 0;
    // A GET of the package: its bytes, with `started` once the head is in and
    // `chunk` for each piece of the body. A status other than 2xx is an error.
    virtual boost::asio::awaitable<Result<std::string>> download(std::string url, DownloadObserver observer) = 0;
};

// The offer as the pages read it: {"version", "currentVersion", "body", "date"}.
std::string offer_json(const UpdateManifest& manifest, std::string_view current_version);

class Updater {
public:
    Updater(UpdaterSettings settings, std::shared_ptr<UpdateTransport> transport);

    // The manifest of a strictly newer version, or nothing (204, or a version
    // that is not newer). Remembers an offer for download_and_install.
    boost::asio::awaitable<Result<std::optional<UpdateManifest>>> check();

    // Downloads the last offered update (checking first when there is none),
    // verifies and installs it. `observer` sees the download; the returned
    // status comes after the install.
    boost::asio::awaitable<Status> download_and_install(DownloadObserver observer);

    const UpdaterSettings& settings() const { return settings_; }

private:
    UpdaterSettings settings_;
    std::shared_ptr<UpdateTransport> transport_;
    std::mutex mutex_;
    std::optional<UpdateManifest> offered_;
};

// Checks the package against the manifest's signature and the key: the
// signature holds over these bytes, the key id matches and the trusted
// comment names the file the URL ends in.
Status verify_package(const UpdateManifest& manifest, std::string_view pubkey, std::string_view package);

// Atomically replaces `program` with `bytes` (see the contract above). A
// folder the user cannot write gets an error that sends them to the package
// manager.
Status install_program_file(const std::filesystem::path& program, std::string_view bytes);

// The page commands. `reply` gets the JSON text of the reply or an error text,
// exactly once, from a worker thread.
using PluginReply = std::function<void(Result<std::string> json_or_error)>;
// Sends one message on the page's channel (args {"onEvent": {"__channel__": n}}).
using ChannelSend = std::function<void(std::int64_t channel, std::string message_json)>;

// "plugin:updater|check": the offer or null.
void updater_check(Runtime& runtime, std::shared_ptr<Updater> updater, PluginReply reply);
// "plugin:updater|download_and_install": Started {contentLength?}, Progress
// {chunkLength}, Finished on the channel, then null or the error.
void updater_download_and_install(Runtime& runtime, std::shared_ptr<Updater> updater, const json::Value& args,
                                  ChannelSend send, PluginReply reply);

}  // namespace quillane::framework

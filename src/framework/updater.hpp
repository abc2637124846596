#pragma once
// The updater: asks the update endpoint for a newer version, downloads the
// package, checks its minisign signature over the exact downloaded bytes and
// only then replaces the installed program file. There is no path that
// installs a package without a good signature.
//
// Contract:
// - check and download_and_install are coroutines for the async runtime; the
//   network goes through an UpdateTransport (the program gives it the core's
//   HTTP client). Several calls may run at once; the offer of the last check
//   is kept under a lock, and a check that finds nothing newer withdraws it.
// - The package URL must be https (a test build may allow plain http to the
//   loopback host). The signature's trusted comment binds the package to its
//   file name, version and target: it holds the fields "file:<name>",
//   "version:<version>", "target:<os>" and "arch:<architecture>", e.g.
//   "timestamp:1765000000\tfile:quillane-0.7.7\tversion:0.7.7\ttarget:linux\tarch:x86_64".
//   The version must be the manifest's and newer than the running one, so a
//   correctly signed old package cannot be offered as a new version.
// - Install: the package streams into a new file beside the program file
//   (never whole into memory, at most max_package_bytes), which is flushed to
//   disk (fsync), verified, given the program file's mode and renamed over
//   it; then the folder is flushed. A crash leaves the old program or the new
//   one, never half a file. The program file is resolved once, when the
//   updater is made: after an install /proc/self/exe names the replaced
//   (deleted) file. A package file that an interrupted download left is
//   removed at the next start. Restarting is the caller's (the pages call
//   "plugin:process|restart" after the reply).
// - Failures are texts for the log and the reply; a failed install also has a
//   kind (UpdateFailure), which the page turns into its own words.

#include <atomic>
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

class EventSink;
class Runtime;

inline constexpr std::uint64_t default_max_package_bytes = 256u << 20;
inline constexpr std::uint64_t default_max_manifest_bytes = 1u << 20;
// Progress goes to the page in pieces of at least this much (the last one
// may be smaller), not for every network read.
inline constexpr std::uint64_t progress_step_bytes = 64u << 10;

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // tried in order; "{{target}}", "{{arch}}", "{{current_version}}" filled
    std::string pubkey;                  // the minisign public key (see minisign.hpp for the forms)
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    // The installed program file to replace; empty: the running executable
    // (/proc/self/exe, read when the updater is made).
    std::filesystem::path program_path;
    std::uint64_t max_package_bytes = default_max_package_bytes;
    std::uint64_t max_manifest_bytes = default_max_manifest_bytes;
    // Test builds: a package URL of plain http to 127.0.0.1, localhost or
    // [::1] is accepted too.
    bool allow_loopback_http = false;
    // Off in a build that a package manager installs and updates: a check
    // then finds nothing without asking any endpoint, so nothing is ever
    // offered or written over the package's program file.
    bool self_update = true;
};

// The test build's settings: the environment replaces the endpoint
// (QUILLANE_TEST_UPDATER_ENDPOINT) and the key (QUILLANE_TEST_UPDATER_PUBKEY),
// and packages may come over plain http from the loopback host. Only the
// program's test build calls it (its run.cpp is compiled with
// QUILLANE_TESTING); the product never does.
UpdaterSettings with_test_overrides(UpdaterSettings settings);

struct DownloadObserver {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
    std::function<void()> finished;  // the whole body is in (before the signature check)
};

// Receives the package's bytes, piece by piece; an error stops the download.
using PackageWriter = std::function<Status(std::string_view piece)>;

class UpdateTransport {
public:
    struct Reply {
        int status = 0;
        std::string body;  // of a 2xx reply only
    };
    virtual ~UpdateTransport() = default;
    // A GET; a status is not an error. The body of a 2xx reply is read up to
    // max_body bytes (a longer one is an error), other bodies are not read.
    virtual boost::asio::awaitable<Result<Reply>> get(std::string url, std::uint64_t max_body) = 0;
    // A GET of the package, streamed: `write` gets each piece of the body in
    // order, one at a time, on any thread, and never after this completes.
    // `started` comes once the head is in and before any `chunk`, `chunk`
    // after each written piece (the same thread rules). A status other than
    // 2xx is an error, and so is a body (announced or received) longer than
    // max_bytes: nothing more is written then.
    virtual boost::asio::awaitable<Status> download(std::string url, std::uint64_t max_bytes, PackageWriter write,
                                                    DownloadObserver observer) = 0;
};

// What a failed install was, as far as the user can act on it: a network
// failure may pass, a package whose signature does not hold will not, and a
// program file the user cannot replace needs the package manager.
enum class UpdateFailure { network, signature, write_access, other };

// The kind's name on the page's channel: "network", "signature", "write_access", "other".
std::string_view failure_name(UpdateFailure kind);

// The error of a body over its limit ("the update package is larger than 256 MiB").
std::string too_large_error(std::string_view what, std::uint64_t limit);

// The offer as the pages read it: {"version", "currentVersion", "body", "date"}.
std::string offer_json(const UpdateManifest& manifest, std::string_view current_version);

class Updater {
public:
    Updater(UpdaterSettings settings, std::shared_ptr<UpdateTransport> transport);

    // The manifest of a strictly newer version, or nothing (204, a version
    // that is not newer than the running one or than one this run installed,
    // or self_update off). Remembers the offer for download_and_install, or
    // withdraws the one held when nothing newer is found; a failed check
    // leaves it as it was.
    boost::asio::awaitable<Result<std::optional<UpdateManifest>>> check();

    // Downloads the offered update (checking first when there is none),
    // verifies and installs it. `observer` sees the download; the returned
    // status comes after the install. A failure's kind goes to `kind` when
    // given (it must live until the status is in).
    boost::asio::awaitable<Status> download_and_install(DownloadObserver observer, UpdateFailure* kind = nullptr);

    // The update on offer now, if any.
    std::optional<UpdateManifest> offered() const;

    // The settings, with program_path resolved (empty when it could not be).
    const UpdaterSettings& settings() const { return settings_; }

private:
    UpdaterSettings settings_;
    std::string program_error_;  // why program_path is empty
    std::shared_ptr<UpdateTransport> transport_;
    mutable std::mutex mutex_;
    std::optional<UpdateManifest> offered_;
    // A committed install: `version` is not offered again. A failed commit's
    // kind goes to `kind` (when asked for). Outside the coroutine, where g++ 12
    // at -O2 warns falsely of a mismatched new and delete.
    Status installed(Status committed, const std::string& version, UpdateFailure* kind);

    std::optional<std::string> installed_;  // the version this run has installed
};

// Whether the package may be fetched from this URL: https, or (when allowed)
// plain http to the loopback host.
Status check_package_url(std::string_view url, bool allow_loopback_http);

// Checks the package against the manifest's signature and the running
// program: the signature holds over these bytes with the key of
// `running.pubkey`, and its trusted comment names the file the URL ends in,
// the manifest's version (which must be newer than running.current_version)
// and running.target and running.arch.
Status verify_package(const UpdateManifest& manifest, const UpdaterSettings& running, std::string_view package);

// A new program file being written beside the installed one; see the
// contract above. Dropped before commit, it is removed. A folder the user
// cannot write gets an error that sends them to the package manager.
class StagedProgram {
public:
    static Result<std::unique_ptr<StagedProgram>> create(const std::filesystem::path& program);
    ~StagedProgram();
    StagedProgram(const StagedProgram&) = delete;
    StagedProgram& operator=(const StagedProgram&) = delete;

    // Appends to the file; one writer at a time.
    Status write(std::string_view bytes);
    // Whether a write has failed (a full disk, say), from any thread.
    bool write_failed() const { return write_failed_.load(); }
    // Flushes what was written to disk and runs `check` over the file's
    // bytes (mapped, not read into memory); its failure is returned.
    Status flush_and_check(const std::function<Status(std::string_view bytes)>& check);
    // Gives the file the program's mode and renames it over the program.
    Status commit();

private:
    StagedProgram(std::filesystem::path program, std::string temp, int fd);
    std::filesystem::path program_;
    std::string temp_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::atomic<bool> write_failed_{false};
    bool committed_ = false;
};

// Removes the files that unfinished downloads left beside `program`: those
// named as StagedProgram names its files that no StagedProgram holds (each
// holds a lock on its file while it lives). The updater calls it when it is
// made, at each start. How many it removed.
std::size_t remove_abandoned_packages(const std::filesystem::path& program);

// Atomically replaces `program` with `bytes` (see the contract above).
Status install_program_file(const std::filesystem::path& program, std::string_view bytes);

// The page commands. `reply` gets the JSON text of the reply or an error text,
// exactly once, from a worker thread.
using PluginReply = std::function<void(Result<std::string> json_or_error)>;
// Sends one message on the page's channel (args {"onEvent": {"__channel__": n}}).
using ChannelSend = std::function<void(std::int64_t channel, std::string message_json)>;

// "plugin:updater|check": the offer or null.
void updater_check(Runtime& runtime, std::shared_ptr<Updater> updater, PluginReply reply);
// The download's state to every page, a standing event (AppConfig::late_events):
// {"phase": "downloading", "installing", "ready" or "error", "offer": the offer
// (offer_json) or null, "received": bytes, "total": the announced length (absent
// when none), "error": the failure's text (in "error" only)}. After "error" it
// is withdrawn; "ready" stands until the restart.
inline constexpr std::string_view update_download_event = "updater://download";

// "plugin:updater|download_and_install": Started {contentLength?}, Progress
// {chunkLength}, Finished on the channel, then null or the error; before an
// error, Failed {kind} (failure_name) on the channel, and the error in the log;
// the same download as update_download_event to `events` (when given).
void updater_download_and_install(Runtime& runtime, std::shared_ptr<Updater> updater, const json::Value& args,
                                  ChannelSend send, PluginReply reply, std::shared_ptr<EventSink> events = nullptr);

}  // namespace quillane::framework

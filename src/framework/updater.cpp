/*
 * Checks the configured endpoints for a newer version, streams the offered package into a locked
 * temporary file beside the program, verifies its minisign signature over the mapped bytes and
 * renames it over the program. The Updater keeps the last offer and the version installed in this
 * run under one mutex; download_and_install reuses that offer, or runs check when there is none.
 * Each failure is sorted into an UpdateFailure, partly by matching the error text. The page
 * commands spawn coroutines that reply once, send Started, Progress, Finished or Failed on the
 * page's channel, and keep a standing download event through DownloadState.
 */
#include "framework/updater.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url_reader.hpp"
#include "framework/events.hpp"
#include "framework/minisign.hpp"
#include "framework/runtime.hpp"

namespace quillane::framework {
namespace {

// install_failure_kind recognises a write-access failure only by this suffix, which
// package_manager_error appends.
constexpr std::string_view package_manager_advice = "; update through the package manager";

std::string package_manager_error(const std::filesystem::path& folder) {
    return "cannot install the update: " + folder.string() + " is not writable by this user" +
           std::string(package_manager_advice);
}

// The kind of a failed staging or commit: a folder the user may not write
// is the one the page can say something useful about.
UpdateFailure install_failure_kind(std::string_view message) {
    return message.ends_with(package_manager_advice) ? UpdateFailure::write_access : UpdateFailure::other;
}

UpdateFailure download_failure_kind(const Status& failed, bool ours, std::uint64_t max_package_bytes) {
    // The size-limit case is matched by comparing the whole text, so it counts only when the
    // transport words it exactly as too_large_error does for the same limit.
    if (ours || failed.error() == too_large_error("update package", max_package_bytes)) return UpdateFailure::other;
    return UpdateFailure::network;
}

// A commit's status, its failure's kind noted in `kind` (when asked for).

// Gives `failed` back with its kind noted in `kind` (when asked for).
template <class T>
Status failure(UpdateFailure* kind, UpdateFailure what, const Result<T>& failed) {
    if (kind) *kind = what;
    return fail(failed.error());
}
// The same as the template, for an error already made rather than a failed Result.
Status failure(UpdateFailure* kind, UpdateFailure what, Error failed) {
    if (kind) *kind = what;
    return failed;
}

// A read-only file system (EROFS) is treated like a refused permission, so it also leads to the
// package manager advice.
bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::string install_error(const char* stage, int error) {
    return std::string("cannot install the update: ") + stage + ": " + std::strerror(error);
}

std::filesystem::path folder_of(const std::filesystem::path& program) {
    // A bare name such as "quillane" has no parent, so its folder is the working directory ".".
    return program.has_parent_path() ? program.parent_path() : std::filesystem::path(".");
}

// The host an http URL connects to, read as libcurl (which fetches it) reads
// it, in lower case and without brackets, as written (a percent-encoded name
// is not this machine's); empty when its authority does not parse.
std::string http_url_host(std::string_view url) {
    const auto authority = url::read_authority(url.substr(std::string_view("http://").size()), url::Reading::rfc3986);
    return authority ? authority->encoded_address() : std::string();
}

// Sends the page chunks of at least progress_step_bytes; the rest on flush.
class ProgressSteps {
public:
    // With the 64 KiB step (65536 bytes), four pieces of 16384 bytes make one call of 65536. The
    // mutex is needed because the transport may call chunk on any thread.
    explicit ProgressSteps(std::function<void(std::size_t)> chunk) : chunk_(std::move(chunk)) {}
    void add(std::size_t length) {
        std::lock_guard lock(mutex_);
        pending_ += length;
        if (pending_ >= progress_step_bytes) send();
    }
    void flush() {
        std::lock_guard lock(mutex_);
        if (pending_ > 0) send();
    }

private:
    void send() {
        // Called with the mutex held, so the chunk callback runs under the lock and two sends
        // never overlap.
        if (chunk_) chunk_(static_cast<std::size_t>(pending_));
        pending_ = 0;
    }
    std::mutex mutex_;
    std::function<void(std::size_t)> chunk_;
    std::uint64_t pending_ = 0;
};

}  // namespace

UpdaterSettings with_test_overrides(UpdaterSettings settings) {
    // An unset or empty variable leaves the setting as given, while loopback http is allowed in
    // every case.
    if (const char* endpoint = std::getenv("QUILLANE_TEST_UPDATER_ENDPOINT"); endpoint && *endpoint)
        settings.endpoints = {endpoint};
    if (const char* key = std::getenv("QUILLANE_TEST_UPDATER_PUBKEY"); key && *key) settings.pubkey = key;
    settings.allow_loopback_http = true;
    return settings;
}

std::string_view failure_name(UpdateFailure kind) {
    switch (kind) {
    case UpdateFailure::network: return "network";
    case UpdateFailure::signature: return "signature";
    case UpdateFailure::write_access: return "write_access";
    case UpdateFailure::other: break;
    }
    return "other";
}

std::string too_large_error(std::string_view what, std::uint64_t limit) {
    // For 268435456 the text is "256 MiB". For 1000, or for 0, the value is given in bytes: "1000
    // bytes", "0 bytes".
    constexpr std::uint64_t mib = 1u << 20;
    const std::string size =
        limit % mib == 0 && limit > 0 ? std::to_string(limit / mib) + " MiB" : std::to_string(limit) + " bytes";
    return "the " + std::string(what) + " is larger than " + size;
}

// Every value goes through json::append_string, and the date through append_optional, so a missing
// pub_date still produces a "date" key.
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
    : settings_(std::move(settings)), transport_(std::move(transport)) {
    if (settings_.program_path.empty()) {
        std::error_code ec;
        // This is read only here, while the link still names the installed file.
        settings_.program_path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            settings_.program_path.clear();
            program_error_ = "cannot find the installed program: " + ec.message();
        }
    }
    if (settings_.self_update && !settings_.program_path.empty()) {
        // Leftovers are cleared only when this build updates itself, and only once a program path
        // is known.
        if (const auto removed = remove_abandoned_packages(settings_.program_path); removed > 0)
            log::lib().info("removed {} unfinished update package file(s)", removed);
    }
}

std::optional<UpdateManifest> Updater::offered() const {
    std::lock_guard lock(mutex_);
    // The offer is returned as a copy, so the caller keeps it even if a later check replaces or
    // withdraws it.
    return offered_;
}

boost::asio::awaitable<Result<std::optional<UpdateManifest>>> Updater::check() {
    // Every "nothing newer" result also withdraws any offer that is held.
    auto nothing_newer = [this] {
        std::lock_guard lock(mutex_);
        offered_.reset();
        return std::optional<UpdateManifest>{};
    };
    if (!settings_.self_update) co_return nothing_newer();
    auto current = parse_semver(settings_.current_version);
    if (!current) co_return fail("the running version is not a semantic version");
    if (settings_.endpoints.empty()) co_return fail("no update endpoint configured");
    std::string last_error;
    for (const auto& endpoint : settings_.endpoints) {
        std::string url = fill_update_endpoint(endpoint, settings_.target, settings_.arch, settings_.current_version);
        // Endpoints are tried in order. A transport error or an unexpected status moves on to the
        // next one, and only the last of these errors is reported when all fail.
        auto reply = co_await transport_->get(std::move(url), settings_.max_manifest_bytes);
        if (!reply) {
            last_error = reply.error();
            continue;
        }
        if (reply->status == 204) co_return nothing_newer();
        if (reply->status != 200) {
            last_error = "update check failed with status " + std::to_string(reply->status);
            continue;
        }
        // A malformed manifest ends the check at once, without trying the remaining endpoints.
        auto manifest = parse_update_manifest(reply->body);
        if (!manifest) co_return fail(manifest.error());
        // Only strictly newer: the endpoint is not trusted to know our version.
        const auto offered_version = *parse_semver(manifest->version);
        // Dereferencing is valid because parse_update_manifest has already rejected versions that
        // fail parse_semver. Example: offered 0.7.7 against running 0.7.7 compares as 0, so
        // nothing is offered.
        if (compare(offered_version, *current) <= 0) co_return nothing_newer();
        // Nor the version installed already and waiting for the restart.
        const auto installed = [this] {
            std::lock_guard lock(mutex_);
            return installed_;
        }();
        // installed_ only ever holds a version taken from a validated manifest, so it parses here.
        if (installed && compare(offered_version, *parse_semver(*installed)) <= 0) co_return nothing_newer();
        // The URL is checked only after the version tests, so a non-https URL for an old version
        // still reports "nothing newer".
        if (auto allowed = check_package_url(manifest->url, settings_.allow_loopback_http); !allowed)
            co_return fail(allowed.error());
        std::lock_guard lock(mutex_);
        // Concurrent checks may overwrite each other, and the last one to finish decides the
        // offer.
        offered_ = *manifest;
        co_return std::optional<UpdateManifest>{std::move(*manifest)};
    }
    co_return fail(last_error);
}

boost::asio::awaitable<Status> Updater::download_and_install(DownloadObserver observer, UpdateFailure* kind) {
    std::optional<UpdateManifest> manifest = offered();
    if (!manifest) {
        // A check that fails here has almost always not reached the endpoint.
        auto checked = co_await check();
        // A failed check is counted as a network failure, while a check that finds nothing is
        // counted as other.
        if (!checked) co_return failure(kind, UpdateFailure::network, checked);
        if (!*checked) co_return failure(kind, UpdateFailure::other, fail("no update available"));
        manifest = std::move(*checked);
    }
    if (settings_.program_path.empty()) co_return failure(kind, UpdateFailure::other, fail(program_error_));
    auto staged_or = StagedProgram::create(settings_.program_path);
    // The staged file exists and is locked from here on. Any early return drops it, and its
    // destructor removes it.
    if (!staged_or) co_return failure(kind, install_failure_kind(staged_or.error()), staged_or);
    // Shared with the writer: the transport may hold it a little longer than
    // this coroutine runs if the download is stopped from outside.
    std::shared_ptr<StagedProgram> staged = std::move(*staged_or);

    auto progress = std::make_shared<ProgressSteps>(std::move(observer.chunk));
    // The transport's per-piece calls are batched through ProgressSteps before reaching the page's
    // chunk callback.
    observer.chunk = [progress](std::size_t length) { progress->add(length); };
    // finished is taken out so that it runs below, after the last partial progress batch has been
    // flushed.
    auto finished = std::move(observer.finished);
    // Named, not a temporary: g++ 12 destroys the captures of a lambda
    // created inside a co_await expression twice.
    PackageWriter write = [staged](std::string_view piece) { return staged->write(piece); };
    auto downloaded = co_await transport_->download(manifest->url, settings_.max_package_bytes, std::move(write),
                                                    std::move(observer));
    // A download stopped by our own file, or by the size limit, is not the network's failure.
    if (!downloaded)
        co_return failure(kind, download_failure_kind(downloaded, staged->write_failed(), settings_.max_package_bytes),
                          downloaded);
    // The remainder smaller than one step goes out before Finished, so the chunk lengths the page
    // receives add up to the whole body.
    progress->flush();
    if (finished) finished();
    // This separates a signature refusal from fsync or mmap failures, which flush_and_check also
    // reports.
    bool refused = false;
    auto verified = staged->flush_and_check([&](std::string_view bytes) {
        auto status = verify_package(*manifest, settings_, bytes);
        refused = !status;
        return status;
    });
    if (!verified) co_return failure(kind, refused ? UpdateFailure::signature : UpdateFailure::other, verified);
    // The commit result is handled outside the coroutine by installed().
    co_return installed(staged->commit(), manifest->version, kind);
}

Status Updater::installed(Status committed, const std::string& version, UpdateFailure* kind) {
    if (!committed) {
        if (kind) *kind = install_failure_kind(committed.error());
        return committed;
    }
    std::lock_guard lock(mutex_);
    // Recording the version stops later checks from offering it again before the restart.
    installed_ = version;
    offered_.reset();
    return committed;
}

Status check_package_url(std::string_view url, bool allow_loopback_http) {
    if (url.starts_with("https://")) return {};
    if (allow_loopback_http && url.starts_with("http://")) {
        const auto host = http_url_host(url);
        if (host == "127.0.0.1" || host == "localhost" || host == "::1") return {};
    }
    return fail("the update's package URL is not https");
}

Status verify_package(const UpdateManifest& manifest, const UpdaterSettings& running, std::string_view package) {
    // The checks run in order: usable key, a signature present, signature valid over the bytes,
    // file name, version, then target and arch. The first failure is returned.
    auto key = minisign::parse_public_key(running.pubkey);
    if (!key) return fail("the update key is not usable: " + key.error());
    if (manifest.signature.empty()) return fail("the update is not signed");
    const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(package.data()), package.size()};
    auto trusted = minisign::verify(*key, manifest.signature, bytes);
    if (!trusted) return fail("the update's signature is not valid: " + trusted.error());
    // The signed file name must equal the last path segment of the manifest URL, so a renamed
    // package is refused.
    if (minisign::trusted_comment_field(*trusted, "file") != url_file_name(manifest.url))
        return fail("the update's signature is for another file");

    const auto version = minisign::trusted_comment_field(*trusted, "version");
    if (!version) return fail("the update's signature names no version");
    if (*version != manifest.version)
        return fail("the update's signature is for version " + std::string(*version) + ", not " + manifest.version);
    auto signed_version = parse_semver(*version);
    auto current = parse_semver(running.current_version);
    // This is checked again here against the signed version, independently of check(). A running
    // 0.7.7 rejects a signed 0.7.7 because the comparison gives 0.
    if (!signed_version || !current || compare(*signed_version, *current) <= 0)
        return fail("the update's version " + std::string(*version) + " is not newer than the running version " +
                    running.current_version);

    const auto target = minisign::trusted_comment_field(*trusted, "target");
    const auto arch = minisign::trusted_comment_field(*trusted, "arch");
    if (!target || !arch) return fail("the update's signature names no target");
    if (*target != running.target || *arch != running.arch)
        return fail("the update's signature is for " + std::string(*target) + "/" + std::string(*arch) + ", not " +
                    running.target + "/" + running.arch);
    return {};
}

namespace {

std::string staged_prefix(const std::filesystem::path& program) {
    // For "/opt/q/quillane" the prefix is ".quillane.update-", and mkostemp then adds six
    // characters.
    return "." + program.filename().string() + ".update-";
}

}  // namespace

std::size_t remove_abandoned_packages(const std::filesystem::path& program) {
    const std::string prefix = staged_prefix(program);
    std::size_t removed = 0;
    std::error_code ec;
    // An error reading the folder ends the scan quietly and keeps the count so far.
    for (std::filesystem::directory_iterator it(folder_of(program), ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        // mkostemp's six characters after the prefix, and nothing else.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        // O_NOFOLLOW makes a symlink fail to open so it is skipped, and O_NONBLOCK keeps a FIFO of
        // that name from blocking the start.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // A running download holds its file's lock; only a regular file nobody holds goes.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlink(entry.path().c_str()) == 0) {
            // Only files actually unlinked are counted.
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

StagedProgram::StagedProgram(std::filesystem::path program, std::string temp, int fd)
    : program_(std::move(program)), temp_(std::move(temp)), fd_(fd) {}

Result<std::unique_ptr<StagedProgram>> StagedProgram::create(const std::filesystem::path& program) {
    const auto folder = folder_of(program);
    // Checking access first turns a folder that cannot be written into the package manager message
    // before any file is made.
    if (::access(folder.c_str(), W_OK) != 0)
        return fail(is_permission_error(errno)
                        ? package_manager_error(folder)
                        : "cannot install the update: " + folder.string() + ": " + std::strerror(errno));
    // The file is locked while it is ours (see remove_abandoned_packages).
    // Another start may remove it between its creation and the lock: then
    // the name no longer leads to it, and a new one is made.
    for (int attempt = 0;; ++attempt) {
        std::string temp = (folder / (staged_prefix(program) + "XXXXXX")).string();
        // mkostemp replaces the trailing XXXXXX in temp's buffer, so temp ends up holding the real
        // name.
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            return fail(is_permission_error(errno) ? package_manager_error(folder)
                                                   : std::string("cannot install the update: ") + std::strerror(errno));
        struct stat opened {
        }, named{};
        // After the lock is taken, the name is confirmed to still lead to the same inode and
        // device. Otherwise another start's remove_abandoned_packages unlinked it in between.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::stat(temp.c_str(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
            return std::unique_ptr<StagedProgram>(new StagedProgram(program, std::move(temp), fd));
        }
        ::close(fd);
        // Attempts 0, 1 and 2 each make a new file, so the third failure gives up.
        if (attempt == 2) return fail("cannot install the update: the new file was removed while it was made");
    }
}

StagedProgram::~StagedProgram() {
    if (fd_ >= 0) ::close(fd_);
    // After commit the temporary name has been renamed away, so it is not unlinked.
    if (!committed_) ::unlink(temp_.c_str());
}

// Partial writes are continued from where they stopped and EINTR is retried. A write that returns
// 0 is reported as ENOSPC. write_failed_ is atomic because download_failure_kind reads it from the
// coroutine after the writer thread stops.
Status StagedProgram::write(std::string_view bytes) {
    if (fd_ < 0) {
        write_failed_.store(true);
        return fail("cannot install the update: writing: the file is closed");
    }
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_failed_.store(true);
            return fail(install_error("writing", n < 0 ? errno : ENOSPC));
        }
        at += static_cast<std::size_t>(n);
    }
    // size_ is the mapped length later, so it counts only bytes actually written.
    size_ += bytes.size();
    return {};
}

Status StagedProgram::flush_and_check(const std::function<Status(std::string_view bytes)>& check) {
    if (fd_ < 0) return fail("cannot install the update: the file is closed");
    if (::fsync(fd_) != 0) return fail(install_error("flushing", errno));
    // An empty file is not mapped, since mmap refuses length 0; check receives an empty view
    // instead.
    if (size_ == 0) return check({});
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) return fail(install_error("reading the package", errno));
    // The view is valid only during check, because the mapping is released right after.
    auto status = check(std::string_view(static_cast<const char*>(map), size_));
    ::munmap(map, size_);
    return status;
}

Status StagedProgram::commit() {
    if (fd_ < 0) return fail("cannot install the update: the file is closed");
    struct stat old {};
    // The program's permission bits, including setuid, setgid and sticky, are carried over. 0755
    // is used when no program file exists yet.
    const mode_t mode = ::stat(program_.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
    if (::fchmod(fd_, mode) != 0) return fail(install_error("setting the file mode", errno));
    // A second fsync makes the mode change durable before the rename exposes the file.
    if (::fsync(fd_) != 0) return fail(install_error("flushing", errno));
    const int fd = fd_;
    // fd_ is cleared before close, so neither a failed close nor the destructor closes it twice.
    // Later calls then report "the file is closed".
    fd_ = -1;
    if (::close(fd) != 0) return fail(install_error("closing", errno));
    if (::rename(temp_.c_str(), program_.c_str()) != 0) {
        const int saved = errno;
        return fail(saved == EACCES || saved == EPERM
                        ? package_manager_error(folder_of(program_))
                        : std::string("cannot install the update: ") + std::strerror(saved));
    }
    // This is set right after the rename, before the folder flush, so the destructor never unlinks
    // the temporary name once it has become the program.
    committed_ = true;
    // The rename is durable only once the folder's entry is on disk.
    if (const int dir = ::open(folder_of(program_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Status install_program_file(const std::filesystem::path& program, std::string_view bytes) {
    auto staged = StagedProgram::create(program);
    if (!staged) return fail(staged.error());
    if (auto written = (*staged)->write(bytes); !written) return written;
    // The check always passes, so bytes installed this way are not verified.
    if (auto flushed = (*staged)->flush_and_check([](std::string_view) { return Status{}; }); !flushed) return flushed;
    return (*staged)->commit();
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

// The download's state for the pages, as the standing event
// update_download_event, so that a page made during it (or after it) shows
// it too. Progress goes out at each whole per cent (each MiB when the length
// is not known), not for every piece.
class DownloadState {
public:
    DownloadState(std::shared_ptr<EventSink> events, std::shared_ptr<const Updater> updater)
        : events_(std::move(events)), updater_(std::move(updater)) {}

    void started(std::optional<std::uint64_t> length) {
        // The offer is captured once, at start, so the events name the offer that was current
        // then.
        if (auto offer = updater_->offered()) offer_ = offer_json(*offer, updater_->settings().current_version);
        total_ = length;
        emit("downloading");
    }
    void chunk(std::size_t length) {
        // Example: total 1,000,000 bytes and 9,000 received gives step 0. A further 2,000 makes
        // 11,000, step 1, and one event is sent. Without a total, events fall on MiB boundaries.
        const auto before = step();
        received_ += length;
        if (step() != before) emit("downloading");
    }
    void finished() { emit("installing"); }
    void ended(const Status& status) {
        if (status) {
            emit("ready");
            return;
        }
        // Live pages learn of the failure; a page made later offers the update again.
        emit("error", status.error());
        // Withdrawing after emitting lets live pages see the error while new pages do not.
        if (events_) events_->withdraw(update_download_event);
    }

private:
    std::uint64_t step() const {
        // A known total of 0 falls back to the MiB steps, avoiding a division by zero.
        if (total_ && *total_ > 0) return received_ * 100 / *total_;
        return received_ >> 20;
    }
    void emit(std::string_view phase, std::string_view error = {}) {
        if (!events_) return;
        std::string out = "{\"phase\":";
        json::append_string(out, phase);
        out += ",\"offer\":" + (offer_.empty() ? std::string("null") : offer_);
        out += ",\"received\":" + std::to_string(received_);
        if (total_) out += ",\"total\":" + std::to_string(*total_);
        if (!error.empty()) {
            out += ",\"error\":";
            json::append_string(out, error);
        }
        out += "}";
        (void)events_->emit_json(update_download_event, std::move(out));
    }

    std::shared_ptr<EventSink> events_;
    std::shared_ptr<const Updater> updater_;
    std::string offer_;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
};

boost::asio::awaitable<void> run_install(std::shared_ptr<Updater> updater, std::int64_t channel, ChannelSend send,
                                         PluginReply reply, std::shared_ptr<EventSink> events) {
    // The page words the failure itself from its kind; the text is for the log.
    const auto failed = [&](UpdateFailure kind, const std::string& message) {
        // Control characters in the message are escaped before logging, since the message may
        // carry text from the server.
        log::lib().warn("update failed: {}", text::escape_controls(message));
        send(channel, "{\"event\":\"Failed\",\"data\":{\"kind\":\"" + std::string(failure_name(kind)) + "\"}}");
        reply(fail(message));
    };
    try {
        // The observer's calls come one at a time (the transport's rule).
        auto state = std::make_shared<DownloadState>(std::move(events), updater);
        DownloadObserver observer;
        // Each callback both sends the channel message and updates the shared standing state. They
        // capture by value, so they hold their own copies of send and the state.
        observer.started = [=](std::optional<std::uint64_t> length) {
            std::string message = "{\"event\":\"Started\",\"data\":{";
            if (length) message += "\"contentLength\":" + std::to_string(*length);
            send(channel, message + "}}");
            state->started(length);
        };
        observer.chunk = [=](std::size_t length) {
            send(channel, "{\"event\":\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(length) + "}}");
            state->chunk(length);
        };
        observer.finished = [=] {
            send(channel, "{\"event\":\"Finished\"}");
            state->finished();
        };
        // This starts as other, and download_and_install overwrites it on each failure path that
        // names a kind.
        UpdateFailure kind = UpdateFailure::other;
        auto status = co_await updater->download_and_install(std::move(observer), &kind);
        // The standing event is settled before the reply, so a page acting on the reply already
        // sees ready or the error.
        state->ended(status);
        if (status) reply(std::string("null"));
        else failed(kind, status.error());
    } catch (const std::exception& e) {
        // The standing event is not ended on this path.
        failed(UpdateFailure::other, std::string("update stopped: ") + e.what());
    }
}

}  // namespace

void updater_check(Runtime& runtime, std::shared_ptr<Updater> updater, PluginReply reply) {
    // This returns at once; the reply comes later from the spawned coroutine.
    runtime.spawn("updater check", run_check(std::move(updater), std::move(reply)));
}

void updater_download_and_install(Runtime& runtime, std::shared_ptr<Updater> updater, const json::Value& args,
                                  ChannelSend send, PluginReply reply, std::shared_ptr<EventSink> events) {
    const json::Value* channel = nullptr;
    // Only {"onEvent": {"__channel__": <integer>}} is accepted. Anything else gets an immediate
    // error reply and nothing is spawned.
    if (args.is_object())
        if (auto on_event = args.find("onEvent"); on_event != args.end() && on_event->is_object())
            if (auto id = on_event->find("__channel__"); id != on_event->end() && id->is_number_integer())
                channel = &*id;
    if (channel == nullptr) {
        reply(fail("invalid args `onEvent` for command `download_and_install`: expected a channel"));
        return;
    }
    runtime.spawn("updater install", run_install(std::move(updater), channel->get<std::int64_t>(), std::move(send),
                                                 std::move(reply), std::move(events)));
}

}  // namespace quillane::framework

// The updater against the reference service over https, through the
// program's HTTP client, with key pairs and signatures made by the minisign
// tool. A copy of a small shell-script "program" in a temporary folder stands
// in for the installed program; restarting it means running the file that is
// now in its place.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/http_client.hpp"
#include "core/update_http.hpp"
#include "framework/runtime.hpp"
#include "framework/updater.hpp"
#include "minisign_keys.hpp"
#include "recording_events.hpp"
#include "reference_service.hpp"
#include "temp_dir.hpp"

namespace quillane::framework {
namespace {

using namespace std::chrono_literals;
using testing::MinisignKeys;
using testing::PublishedUpdate;
using testing::read_file;
using testing::ReferenceService;
using testing::ServiceOptions;
using testing::TempDir;
using testing::write_file;

std::string program_text(std::string_view version) { return "#!/bin/sh\necho quillane " + std::string(version) + "\n"; }

// Runs the program file and gives what it printed.
std::string run_program(const std::filesystem::path& program) {
    // Stays empty if popen fails, so a file that cannot run compares unequal to any expected
    // version line. The path is single-quoted so the shell treats it as one word. fgets reads up
    // to 255 characters at a time and each piece is appended in order.
    std::string out;
    if (FILE* p = ::popen(("'" + program.string() + "'").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// Adds the test CA's PEM as an extra root, so the client accepts the TLS reference service's
// certificate. Proxy settings are set to a default-constructed value.
http::Settings client_settings() {
    http::Settings s;
    s.extra_root_pem = read_file(testing::test_ca_pem_path());
    s.proxy = http::ProxySettings{};
    return s;
}

// The channel's last message of a failed install, as the test's install() records it.
std::string failed_event(std::string_view kind) {
    // The leading "5 " is the channel number that install() passes as onEvent and prefixes to
    // every recorded message. The tests use the kinds "signature", "network", "other" and
    // "write_access".
    return "5 {\"event\":\"Failed\",\"data\":{\"kind\":\"" + std::string(kind) + "\"}}";
}

// Cuts off the prefix and the two closing braces to leave the chunkLength as text. For example, 5
// {"event":"Progress","data":{"chunkLength":4096}} gives "4096". Started and Finished messages do
// not match the prefix and are skipped.
std::vector<std::string> progress_lengths(const std::vector<std::string>& messages) {
    std::vector<std::string> lengths;
    const std::string prefix = "5 {\"event\":\"Progress\",\"data\":{\"chunkLength\":";
    for (const auto& m : messages)
        if (m.starts_with(prefix)) lengths.push_back(m.substr(prefix.size(), m.size() - prefix.size() - 2));
    return lengths;
}

// Each test gets a fresh temporary folder, a TLS reference service, a minisign key pair, one
// shared HTTP client and a two-thread runtime. Members are destroyed in reverse order, so the
// runtime goes before the client, the service and the folder.
class UpdaterTest : public ::testing::Test {
protected:
    // Installs version 0.7.6 as bin/quillane and makes it executable so popen can run it. The
    // updater fills the endpoint's {{target}}, {{arch}} and {{current_version}} placeholders,
    // which gives paths such as /api/v1/updates/linux/x86_64/0.7.6 in the request checks.
    void SetUp() override {
        program = dir.path() / "bin" / "quillane";
        write_file(program, program_text("0.7.6"));
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        settings.endpoints = {service.base_url() + "/api/v1/updates/{{target}}/{{arch}}/{{current_version}}"};
        settings.pubkey = keys.setting();
        settings.current_version = "0.7.6";
        settings.program_path = program;
    }

    // A package for the version, signed by the keys as releases are (file
    // name, version and target); `padding` bytes of a comment make it larger.
    PublishedUpdate signed_update(std::string version, const MinisignKeys& by, std::size_t padding = 0) {
        // Signing needs a file on disk, so the package is written under out/ first. That keeps it
        // out of bin/, where files_in_bin counts entries. Padding appends "#", the x's and a
        // newline, so padding 3 grows the package by 5 bytes.
        PublishedUpdate u;
        u.version = version;
        u.notes = "Notes of " + version;
        u.file_name = "quillane-" + version;
        u.package = program_text(version);
        if (padding > 0) u.package += "#" + std::string(padding, 'x') + "\n";
        const auto file = dir.path() / "out" / u.file_name;
        write_file(file, u.package);
        u.signature = by.sign_update(file, version);
        return u;
    }

    // Builds a new Updater from the current settings on every call, so a test must change settings
    // before calling this. All updaters share the fixture's HTTP client through the update
    // transport.
    std::shared_ptr<Updater> updater() {
        return std::make_shared<Updater>(settings, http::make_update_transport(client));
    }

    // Turns the asynchronous check into a blocking call: the completion callback fulfils the
    // promise. A ready result is JSON text, either the offer or "null" when nothing is offered.
    Result<std::string> check(const std::shared_ptr<Updater>& u) {
        std::promise<Result<std::string>> done;
        updater_check(runtime, u, [&](Result<std::string> r) { done.set_value(std::move(r)); });
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        return f.get();
    }

    struct Install {
        // Starts as a failure and is replaced by whatever reply install() receives.
        Result<std::string> reply = fail("no reply");
        std::vector<std::string> channel_messages;
    };
    Install install(const std::shared_ptr<Updater>& u, std::shared_ptr<EventSink> events = nullptr) {
        // Channel messages arrive on runtime threads, so they go into a mutex-guarded vector. It
        // is held by a shared_ptr that the callback captures by value, which keeps the storage
        // alive independently of this stack frame.
        auto messages = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
        std::promise<Result<std::string>> done;
        updater_download_and_install(
            runtime, u, json::Value::parse(R"({"onEvent":{"__channel__":5}})"),
            [messages](std::int64_t channel, std::string message) {
                std::lock_guard lock(messages->first);
                // Each message is recorded as "<channel> <message>". With the onEvent channel 5
                // this gives the "5 {...}" strings that failed_event and progress_lengths expect.
                messages->second.push_back(std::to_string(channel) + " " + message);
            },
            [&](Result<std::string> r) { done.set_value(std::move(r)); }, std::move(events));
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        // Messages are copied under the lock only after the reply has arrived, so the result holds
        // everything sent up to the completion.
        Install result{f.get(), {}};
        std::lock_guard lock(messages->first);
        result.channel_messages = messages->second;
        return result;
    }

    // An install of 0.7.7 that fails with `error` before its package is asked for.
    void expect_refused_before_download(const std::shared_ptr<Updater>& u, const std::string& error,
                                        const ReferenceService& from) {
        // Checks that the install fails with exactly this error, that no request for the 0.7.7
        // package ever reached the given service, and that the program file still holds 0.7.6.
        auto done = install(u);
        ASSERT_FALSE(done.reply.ok());
        EXPECT_EQ(done.reply.error(), error);
        EXPECT_TRUE(from.requests_to("/api/v1/updates/packages/linux/x86_64/quillane-0.7.7").empty());
        EXPECT_EQ(read_file(program), program_text("0.7.6"));
    }

    // Counts every entry of the program's folder, including hidden staging files and subfolders. A
    // count of 1 means only the program itself is left.
    std::size_t files_in_bin() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(program.parent_path()), {}));
    }

    TempDir dir;
    ReferenceService service{ServiceOptions{.tls = true}};
    MinisignKeys keys;
    http::HttpClient client{client_settings()};
    Runtime runtime{2};
    UpdaterSettings settings;
    std::filesystem::path program;
};

// Walks one full update: the check offer, then the install, the download events, the replaced file
// and the restart result.
TEST_F(UpdaterTest, AGoodPackageIsOfferedDownloadedVerifiedAndInstalled) {
    service.publish_update(signed_update("0.7.7", keys));
    auto u = updater();
    auto offer = check(u);
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_EQ(*offer,
              R"({"version":"0.7.7","currentVersion":"0.7.6","body":"Notes of 0.7.7","date":"2026-12-01T10:00:00Z"})");
    // Exactly one check request reaches the service; the install reuses that offer and does not
    // check again.
    EXPECT_EQ(service.requests_to("/api/v1/updates/linux/x86_64/0.7.6").size(), 1u);

    auto events = std::make_shared<quillane::testing::RecordingEvents>();
    auto done = install(u, events);
    ASSERT_TRUE(done.reply.ok()) << done.reply.error();
    EXPECT_EQ(*done.reply, "null");
    // The 0.7.7 script's byte count is both the announced length and the download total, because
    // this package has no padding.
    const auto size = std::to_string(program_text("0.7.7").size());
    // The same download for pages that did not start it, or were made later.
    std::vector<std::string> states;
    // Four states in order: downloading at 0, downloading at the full size, installing, and ready.
    // Each carries the offer, so a page can show the same download without having started it.
    for (const auto& e : events->events_named(update_download_event)) states.push_back(e.payload);
    const std::string state_offer = R"("offer":)" + *offer;
    EXPECT_EQ(states,
              (std::vector<std::string>{
                  R"({"phase":"downloading",)" + state_offer + R"(,"received":0,"total":)" + size + "}",
                  R"({"phase":"downloading",)" + state_offer + R"(,"received":)" + size + R"(,"total":)" + size + "}",
                  R"({"phase":"installing",)" + state_offer + R"(,"received":)" + size + R"(,"total":)" + size + "}",
                  R"({"phase":"ready",)" + state_offer + R"(,"received":)" + size + R"(,"total":)" + size + "}"}));
    EXPECT_TRUE(events->withdrawals().empty()) << "ready stands until the restart";
    // Installed and waiting for the restart: not offered again.
    EXPECT_EQ(check(u).value_or("check failed"), "null");
    EXPECT_EQ(done.channel_messages,
              (std::vector<std::string>{"5 {\"event\":\"Started\",\"data\":{\"contentLength\":" + size + "}}",
                                        "5 {\"event\":\"Progress\",\"data\":{\"chunkLength\":" + size + "}}",
                                        "5 {\"event\":\"Finished\"}"}));
    // The package is fetched exactly once.
    EXPECT_EQ(service.requests_to("/api/v1/updates/packages/linux/x86_64/quillane-0.7.7").size(), 1u);
    // The restart the page asks for next starts the new program.
    EXPECT_EQ(run_program(program), "quillane 0.7.7\n");
    // Only the program remains in bin/, so no staging file was left behind.
    EXPECT_EQ(files_in_bin(), 1u);
}

TEST_F(UpdaterTest, WithSelfUpdateOffNothingIsAskedOfferedOrInstalled) {
    // The distribution's package: the package manager owns the program file.
    service.publish_update(signed_update("0.7.7", keys));
    // With self-update off, neither the check nor the install may contact the service.
    settings.self_update = false;
    auto u = updater();
    auto offer = check(u);
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_EQ(*offer, "null");
    auto done = install(u);
    EXPECT_FALSE(done.reply.ok());
    // Covers both calls: not even the check request was sent.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(read_file(program), program_text("0.7.6"));
}

TEST_F(UpdaterTest, InstallWithoutAnEarlierCheckChecksFirst) {
    // A pre-release of a higher minor version counts as newer than 0.7.6, and the install performs
    // the missing check itself.
    service.publish_update(signed_update("0.8.0-rc.1", keys));
    auto done = install(updater());
    ASSERT_TRUE(done.reply.ok()) << done.reply.error();
    EXPECT_EQ(run_program(program), "quillane 0.8.0-rc.1\n");
}

// Each case is published and installed with a fresh updater, and is then expected to end with the
// exact refusal text and the 0.7.6 program left in place.
TEST_F(UpdaterTest, RefusedPackagesLeaveTheProgramAsItWas) {
    MinisignKeys other;
    struct Case {
        const char* what;
        PublishedUpdate update;
        std::string error;
    };
    std::vector<Case> cases;
    {
        auto u = signed_update("0.7.7", keys);
        // Appended after signing, so the bytes served differ from the bytes that were signed.
        u.package += "rm -rf \"$HOME\"\n";
        cases.push_back({"tampered file", u, "the update's signature is not valid: signature verification failed"});
    }
    {
        auto u = signed_update("0.7.7", keys);
        u.signature = "";
        cases.push_back({"missing signature", u, "the update is not signed"});
    }
    cases.push_back({"other key", signed_update("0.7.7", other),
                     "the update's signature is not valid: signature made with another key"});
    {
        // Signed by our key, but for another file.
        auto u = signed_update("0.7.7", keys);
        // The package bytes and signature are unchanged, but the package is served under a name
        // that does not match the file named in the signature.
        auto renamed = u;
        renamed.file_name = "quillane-0.7.7-other";
        cases.push_back({"other file name", renamed, "the update's signature is for another file"});
    }
    {
        // A correctly signed old package offered as a new version.
        auto u = signed_update("0.7.5", keys);
        // The signature still names 0.7.5, so it contradicts the offered version.
        u.version = "9.9.9";
        cases.push_back({"old package as a new version", u, "the update's signature is for version 0.7.5, not 9.9.9"});
    }
    {
        auto u = signed_update("0.7.7", keys);
        const auto file = dir.path() / "out" / u.file_name;
        // A valid signature from the trusted key, but its comment names aarch64 while the client
        // is x86_64.
        u.signature = keys.sign(file, MinisignKeys::update_comment(u.file_name, "0.7.7", "linux", "aarch64"));
        cases.push_back({"other architecture", u, "the update's signature is for linux/aarch64, not linux/x86_64"});
    }
    {
        auto u = signed_update("0.7.7", keys);
        // The trusted comment carries only a timestamp and a file name, so no version can be
        // matched.
        u.signature = keys.sign(dir.path() / "out" / u.file_name, "timestamp:1\tfile:" + u.file_name + "\thashed");
        cases.push_back({"signed for its file name only", u, "the update's signature names no version"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.publish_update(c.update);
        auto u = updater();
        ASSERT_TRUE(check(u).ok());
        auto events = std::make_shared<quillane::testing::RecordingEvents>();
        auto done = install(u, events);
        ASSERT_FALSE(done.reply.ok());
        EXPECT_EQ(done.reply.error(), c.error);
        EXPECT_EQ(read_file(program), program_text("0.7.6"));
        EXPECT_EQ(files_in_bin(), 1u);
        // The download itself finished; only the check refused it, which the
        // page learns as a failed signature.
        ASSERT_EQ(done.channel_messages.size(), 4u);
        EXPECT_EQ(done.channel_messages[2], "5 {\"event\":\"Finished\"}");
        EXPECT_EQ(done.channel_messages[3], failed_event("signature"));
        // Pages that did not start it hear of the failure, and a page made
        // later is offered the update afresh.
        const auto states = events->events_named(update_download_event);
        ASSERT_FALSE(states.empty());
        // The last broadcast state is an error carrying the same text as the reply.
        EXPECT_EQ(states.back().value()["phase"], "error");
        EXPECT_EQ(states.back().value()["error"], c.error);
        // Exactly one withdrawal is recorded for the failed install.
        EXPECT_EQ(events->withdrawals().size(), 1u);
        auto again = check(u);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_NE(*again, "null") << "a failed install leaves the update on offer";
    }
}

TEST_F(UpdaterTest, EqualOrOlderVersionsAreNotOffered) {
    // Under semver ordering, 0.7.6-rc.2 is a pre-release and so precedes 0.7.6. Build metadata
    // such as +build.9 does not affect precedence, so that version counts as equal.
    for (const char* version : {"0.7.6", "0.7.5", "0.7.6-rc.2", "0.7.6+build.9"}) {
        SCOPED_TRACE(version);
        for (const bool forced : {false, true}) {
            // Forced: the service offers it anyway, and the client must still say no.
            auto update = signed_update(version, keys);
            // Makes the service offer the package even to a client at an equal or newer version,
            // so the refusal must come from the client.
            update.offer_to_every_version = forced;
            service.publish_update(update);
            auto u = updater();
            auto offer = check(u);
            ASSERT_TRUE(offer.ok()) << offer.error();
            EXPECT_EQ(*offer, "null");
            auto done = install(u);
            ASSERT_FALSE(done.reply.ok());
            EXPECT_EQ(done.reply.error(), "no update available");
            // The only channel message is a Failed event of kind "other"; no Started shows that
            // nothing was downloaded.
            EXPECT_EQ(done.channel_messages, std::vector<std::string>{failed_event("other")});
        }
    }
    EXPECT_EQ(read_file(program), program_text("0.7.6"));
}

TEST_F(UpdaterTest, ServiceFailuresAreErrors) {
    auto u = updater();
    // A 500 from the check endpoint becomes an error that names the status.
    service.force_status("/api/v1/updates/linux/x86_64/0.7.6", 500, R"({"detail":"down"})");
    auto offer = check(u);
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(offer.error(), "update check failed with status 500");
    // A 200 reply carrying only a version is still not accepted as an offer.
    service.force_status("/api/v1/updates/linux/x86_64/0.7.6", 200, R"({"version":"0.7.7"})");
    EXPECT_FALSE(check(u).ok());
    service.clear_faults();

    service.publish_update(signed_update("0.7.7", keys));
    ASSERT_TRUE(check(u).ok());
    // The check succeeds but the package request gets a 404, which the page sees as a network
    // failure.
    service.force_status("/api/v1/updates/packages/linux/x86_64/quillane-0.7.7", 404);
    auto done = install(u);
    ASSERT_FALSE(done.reply.ok());
    EXPECT_EQ(done.reply.error(), "download failed: 404 Not Found");
    EXPECT_EQ(done.channel_messages, std::vector<std::string>{failed_event("network")});
    EXPECT_EQ(read_file(program), program_text("0.7.6"));

    // An endpoint that cannot be reached, when the install has to check first.
    settings.endpoints = {"https://127.0.0.1:1/api/v1/updates/{{target}}/{{arch}}/{{current_version}}"};
    auto unreachable = install(updater());
    ASSERT_FALSE(unreachable.reply.ok());
    EXPECT_EQ(unreachable.channel_messages, std::vector<std::string>{failed_event("network")});

    std::promise<Result<std::string>> bad_args;
    // Arguments without an onEvent channel make the call fail; the message callback discards
    // anything it is sent.
    updater_download_and_install(
        runtime, u, json::Value::parse("{}"), [](std::int64_t, std::string) {},
        [&](Result<std::string> r) { bad_args.set_value(std::move(r)); });
    EXPECT_FALSE(bad_args.get_future().get().ok());
}

TEST_F(UpdaterTest, APackageStreamsToItsFileInStepsAndItsSizeIsLimited) {
    // Padding of 1 MiB plus 123 bytes makes a package large enough to arrive in several progress
    // steps.
    auto update = signed_update("0.7.7", keys, (1u << 20) + 123);
    const std::uint64_t size = update.package.size();
    service.publish_update(update);
    auto done = install(updater());
    ASSERT_TRUE(done.reply.ok()) << done.reply.error();
    EXPECT_EQ(read_file(program), update.package);
    EXPECT_EQ(files_in_bin(), 1u);

    // Started with the announced length, then the body in pieces the page's
    // bar can follow, then Finished.
    ASSERT_GE(done.channel_messages.size(), 3u);
    EXPECT_EQ(done.channel_messages.front(),
              "5 {\"event\":\"Started\",\"data\":{\"contentLength\":" + std::to_string(size) + "}}");
    EXPECT_EQ(done.channel_messages.back(), "5 {\"event\":\"Finished\"}");
    const auto lengths = progress_lengths(done.channel_messages);
    // Every message between Started and Finished is a Progress message.
    EXPECT_EQ(lengths.size(), done.channel_messages.size() - 2);
    EXPECT_GT(lengths.size(), 4u);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto length = std::stoull(lengths[i]);
        // Each piece except the last is at least progress_step_bytes; the last one carries
        // whatever remains and may be shorter.
        if (i + 1 < lengths.size()) {
            EXPECT_GE(length, progress_step_bytes) << i;
        }
        total += length;
    }
    // The progress pieces add up to exactly the announced size.
    EXPECT_EQ(total, size);

    // Over the limit: refused from its announced length, before anything is
    // written; the program stays as it is.
    write_file(program, program_text("0.7.6"));
    // 512 shifted left by 10 is 524288, the number in the expected error. The 1 MiB package
    // announces more than that, so it is refused before writing.
    settings.max_package_bytes = 512u << 10;
    auto limited = updater();
    auto refused = install(limited);
    ASSERT_FALSE(refused.reply.ok());
    EXPECT_EQ(refused.reply.error(), "the update package is larger than 524288 bytes");
    EXPECT_EQ(refused.channel_messages, std::vector<std::string>{failed_event("other")});
    EXPECT_EQ(read_file(program), program_text("0.7.6"));
    EXPECT_EQ(files_in_bin(), 1u);
}

TEST_F(UpdaterTest, APackageOnASlowLinkIsLimitedByStallsNotByTheWholeExchange) {
    // A client whose long limit is far shorter than the package takes.
    http::Settings short_client = client_settings();
    // Both limits are 1 s, well below the roughly two seconds that the paced body takes below.
    short_client.request_timeout = 1s;
    short_client.long_request_timeout = 1s;
    http::HttpClient slow_client(short_client);
    // The stall limit allows up to 1.5 s without data, and the cap bounds the whole download at 60
    // s.
    const http::PackageLimits limits{.stall = 1500ms, .cap = 60s};
    auto update = signed_update("0.7.7", keys, 160u << 10);
    service.publish_update(update);
    const std::string package_path = "/api/v1/updates/packages/linux/x86_64/quillane-0.7.7";
    // Serves the real package in 16 KiB pieces with a pause after each. About 160 KiB makes 11
    // pieces, so 200 ms pauses come to roughly two seconds in total, while each gap stays under
    // the stall limit.
    testing::GeneratedBody paced{.prefix = update.package,
                                 .bytes = update.package.size(),
                                 .content_type = "application/octet-stream",
                                 .piece = 16u << 10,
                                 .pause = 200ms};
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        bool announce_length;
        std::uint64_t max_package_bytes;
        std::optional<std::string> failure;  // the failed event; absent: installed
        std::string error = {};              // the failure's text, when the case names it
    };
    // The 4 s pause exceeds the 1.5 s stall limit. The third case sends no length, so the 64 KiB
    // (65536-byte) limit can only be hit while streaming.
    const std::vector<Case> cases = {
        {"a byte in every fifth of a second, two seconds in all", 200ms, true, default_max_package_bytes, std::nullopt},
        {"a pause longer than the stall limit", 4s, true, default_max_package_bytes, failed_event("network")},
        {"no length and over the limit", 10ms, false, 64u << 10, failed_event("other"),
         "the update package is larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores 0.7.6 each time, because the first case installs the package.
        write_file(program, program_text("0.7.6"));
        paced.pause = c.pause;
        paced.announce_length = c.announce_length;
        service.force_generated_body(package_path, paced);
        settings.max_package_bytes = c.max_package_bytes;
        // Uses the slow client and the package limits instead of the fixture's transport.
        auto done = install(std::make_shared<Updater>(settings, http::make_update_transport(slow_client, limits)));
        if (!c.failure) {
            ASSERT_TRUE(done.reply.ok()) << done.reply.error();
            EXPECT_EQ(read_file(program), update.package);
        } else {
            ASSERT_FALSE(done.reply.ok());
            ASSERT_FALSE(done.channel_messages.empty());
            EXPECT_EQ(done.channel_messages.back(), *c.failure) << done.reply.error();
            if (!c.error.empty()) {
                EXPECT_EQ(done.reply.error(), c.error);
            }
            EXPECT_EQ(read_file(program), program_text("0.7.6"));
        }
        EXPECT_EQ(files_in_bin(), 1u);  // no package file left behind
    }
}

TEST_F(UpdaterTest, APackageWriterThatIsBehindHoldsUpNoOtherRequest) {
    // The package's writer waits at a gate the test holds shut, as a disk that
    // takes its time would: the shared client must still serve other requests.
    auto update = signed_update("0.7.7", keys, 12u << 20);
    service.publish_update(update);
    const std::string url = service.base_url() + "/api/v1/updates/packages/linux/x86_64/quillane-0.7.7";
    auto transport = http::make_update_transport(client);
    std::mutex gate;
    // The test holds the gate, so the writer blocks on its first piece until the unlock below.
    std::unique_lock shut(gate);
    auto written = std::make_shared<std::string>();
    std::atomic<bool> writing{false};
    PackageWriter write = [&, written](std::string_view piece) {
        // Set before taking the gate, so the test knows the writer has been reached and is about
        // to block.
        writing = true;
        std::lock_guard pass(gate);
        written->append(piece);
        return Status{};
    };
    std::promise<Status> downloaded;
    runtime.spawn("package", [&]() -> boost::asio::awaitable<void> {
        downloaded.set_value(co_await transport->download(url, default_max_package_bytes, write, {}));
    });
    // Waits until the download has actually reached the blocked writer.
    ASSERT_TRUE(ReferenceService::wait_until([&] { return writing.load(); }, 20s));

    // While the writer is stuck, a request on the same client gets its reply.
    std::promise<Result<UpdateTransport::Reply>> other;
    // A second request through the same transport, and so the same shared client, while the writer
    // is stuck.
    runtime.spawn("other", [&]() -> boost::asio::awaitable<void> {
        other.set_value(co_await transport->get(service.base_url() + "/api/v1/updates/linux/x86_64/0.7.6", 1u << 20));
    });
    auto other_reply = other.get_future();
    ASSERT_EQ(other_reply.wait_for(20s), std::future_status::ready);
    const auto got = other_reply.get();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 200);

    // Let the writer go: the whole package is written, in order.
    shut.unlock();
    auto done = downloaded.get_future();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    const auto status = done.get();
    ASSERT_TRUE(status.ok()) << status.error();
    // Comparing the whole string checks both completeness and the order of the pieces.
    EXPECT_TRUE(*written == update.package) << written->size() << " of " << update.package.size();
}

TEST_F(UpdaterTest, APackageFileLeftByAnInterruptedDownloadIsRemovedAtTheNextStart) {
    const auto bin = program.parent_path();
    // One that a download still holds, one left behind, and files that only look alike.
    auto held = StagedProgram::create(program);
    ASSERT_TRUE(held.ok()) << held.error();
    ASSERT_TRUE((*held)->write("half a package").ok());
    write_file(bin / ".quillane.update-Ab12Cd", "the rest of a package");
    write_file(bin / ".quillane.update-Ab12Cd7", "not of that pattern");
    write_file(bin / ".other.update-Ab12Cd", "another program's");
    std::filesystem::create_directory(bin / ".quillane.update-folder");
    // Six entries: the program, the held file, the leftover, the seven-character-suffix
    // look-alike, the other program's file and the folder.
    ASSERT_EQ(files_in_bin(), 6u);

    // Constructing the updater removes only the leftover, leaving five entries. The held file, the
    // look-alikes and the folder all remain.
    auto started = updater();
    EXPECT_FALSE(std::filesystem::exists(bin / ".quillane.update-Ab12Cd"));
    EXPECT_EQ(files_in_bin(), 5u);
    // Releasing the held staging object removes its own file, which leaves four entries.
    held->reset();  // the download ends: its own file goes with it
    EXPECT_EQ(files_in_bin(), 4u);
    EXPECT_TRUE(std::filesystem::exists(bin / ".quillane.update-Ab12Cd7"));
    EXPECT_TRUE(std::filesystem::exists(bin / ".other.update-Ab12Cd"));

    // A package manager's program is never touched.
    write_file(bin / ".quillane.update-Zz99Yy", "left");
    // With self-update off, constructing an updater leaves staging files in place.
    settings.self_update = false;
    auto managed = updater();
    EXPECT_TRUE(std::filesystem::exists(bin / ".quillane.update-Zz99Yy"));
}

TEST_F(UpdaterTest, AProgramFolderTheUserCannotWriteIsAFailureOfWriteAccess) {
    // Root passes every permission check, so it meets a folder of sysfs instead.
    const bool root = ::geteuid() == 0;
    const auto folder = root ? std::filesystem::path("/sys") : program.parent_path();
    if (root) settings.program_path = folder / "quillane";
    else std::filesystem::permissions(folder, std::filesystem::perms(0555));
    service.publish_update(signed_update("0.7.7", keys));
    auto done = install(updater());
    // Write permission is restored before any assertion, so a failed ASSERT cannot stop the
    // temporary folder from being removed.
    if (!root) std::filesystem::permissions(folder, std::filesystem::perms(0755));
    ASSERT_FALSE(done.reply.ok());
    // The error points the user to the package manager, and the page sees kind "write_access".
    EXPECT_NE(done.reply.error().find("update through the package manager"), std::string::npos) << done.reply.error();
    EXPECT_EQ(done.channel_messages, std::vector<std::string>{failed_event("write_access")});
    EXPECT_EQ(read_file(program), program_text("0.7.6"));
}

TEST_F(UpdaterTest, AManifestOverItsLimitIsAFailedCheck) {
    auto update = signed_update("0.7.7", keys);
    // 4096 bytes of notes push the manifest past the 1024-byte limit set below.
    update.notes = std::string(4096, 'n');
    service.publish_update(update);
    settings.max_manifest_bytes = 1024;
    auto offer = check(updater());
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(offer.error(), "the update manifest is larger than 1024 bytes");
}

TEST_F(UpdaterTest, AWithdrawnUpdateIsNotInstalled) {
    const std::string check_path = "/api/v1/updates/linux/x86_64/0.7.6";
    // Withdrawn by a 204, its package still served; or by publishing a
    // version that is not newer.
    for (const bool by_204 : {true, false}) {
        SCOPED_TRACE(by_204 ? "204" : "not newer");
        service.clear_faults();
        service.publish_update(signed_update("0.7.7", keys));
        auto u = updater();
        ASSERT_EQ(
            *check(u),
            R"({"version":"0.7.7","currentVersion":"0.7.6","body":"Notes of 0.7.7","date":"2026-12-01T10:00:00Z"})");
        ASSERT_TRUE(u->offered().has_value());

        // A failed check keeps the offer; one that finds nothing withdraws it.
        service.force_status(check_path, 503);
        EXPECT_FALSE(check(u).ok());
        EXPECT_TRUE(u->offered().has_value());
        service.clear_faults();
        if (by_204) {
            service.force_status(check_path, 204);
        } else {
            // A forced offer of the current version counts as finding nothing, so it withdraws the
            // offer just as a 204 does.
            auto same = signed_update("0.7.6", keys);
            same.offer_to_every_version = true;
            service.publish_update(same);
        }
        EXPECT_EQ(*check(u), "null");
        EXPECT_FALSE(u->offered().has_value());
        // With the offer gone, the install checks again, finds nothing and never requests the
        // still-published package.
        expect_refused_before_download(u, "no update available", service);
    }
}

TEST_F(UpdaterTest, APackageOverPlainHttpIsRefusedOutsideATestBuild) {
    // A second service without TLS, so its package URL is plain http.
    ReferenceService plain;
    settings.endpoints = {plain.base_url() + "/api/v1/updates/{{target}}/{{arch}}/{{current_version}}"};
    plain.publish_update(signed_update("0.7.7", keys));
    auto u = updater();
    auto offer = check(u);
    // The check itself rejects the plain-http package URL, so nothing is offered.
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(offer.error(), "the update's package URL is not https");
    EXPECT_FALSE(u->offered().has_value());
    expect_refused_before_download(u, "the update's package URL is not https", plain);

    // The test build's allowance: loopback only.
    settings.allow_loopback_http = true;
    // With loopback http allowed, the same plain service delivers a working install.
    ASSERT_TRUE(install(updater()).reply.ok());
    EXPECT_EQ(run_program(program), "quillane 0.7.7\n");
}

// Runs only inside a copy of this test program, started by the next test:
// two installs in one run, with the program file left to the updater to find
// (it is the copy itself).
TEST_F(UpdaterTest, InstallTwiceInOneRunAsTheChild) {
    // Skipped unless the parent test below sets this variable.
    if (std::getenv("QUILLANE_TEST_UPDATER_CHILD") == nullptr) GTEST_SKIP() << "the child of the next test";
    // An empty program path leaves the updater to find the program itself, which here is the
    // running copy.
    settings.program_path.clear();
    auto u = updater();
    service.publish_update(signed_update("0.7.7", keys));
    auto first = install(u);
    ASSERT_TRUE(first.reply.ok()) << first.reply.error();
    // A newer version after the first install, so the second check offers 0.7.8 and the second
    // install replaces the file again.
    service.publish_update(signed_update("0.7.8", keys));
    ASSERT_TRUE(check(u).ok());
    auto second = install(u);
    ASSERT_TRUE(second.reply.ok()) << second.reply.error();
}

TEST_F(UpdaterTest, ASecondInstallInOneRunReplacesTheSameProgramFile) {
    const auto folder = dir.path() / "run";
    const auto copy = folder / "quillane";
    std::filesystem::create_directories(folder);
    // /proc/self/exe is the running test binary, so the copy can be started as its own program.
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    const auto log = dir.path() / "child.log";
    // Runs only the child test inside the copy, with both output streams sent to the log.
    const std::string command = "QUILLANE_TEST_UPDATER_CHILD=1 '" + copy.string() +
                                "' --gtest_filter=UpdaterTest.InstallTwiceInOneRunAsTheChild >'" + log.string() +
                                "' 2>&1";
    // A zero result means the child process succeeded; its log is shown otherwise.
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(log);
    // The second install replaced the file the run started from, not one
    // named after the deleted first one ("quillane (deleted)").
    EXPECT_EQ(run_program(copy), "quillane 0.7.8\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // Only one entry is left in the folder, so no extra file was created next to the program.
    EXPECT_EQ(names, std::vector<std::string>{"quillane"});
}

}  // namespace
}  // namespace quillane::framework

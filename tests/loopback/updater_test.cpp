// The updater against the reference service, over the program's HTTP client,
// with key pairs and signatures made by the minisign tool. A copy of a small
// shell-script "program" in a temporary folder stands in for the installed
// program; restarting it means running the file that is now in its place.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "core/update_http.hpp"
#include "framework/runtime.hpp"
#include "framework/updater.hpp"
#include "minisign_keys.hpp"
#include "reference_service.hpp"
#include "temp_dir.hpp"

namespace quillane::framework {
namespace {

using namespace std::chrono_literals;
using testing::MinisignKeys;
using testing::PublishedUpdate;
using testing::ReferenceService;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

std::string program_text(std::string_view version) {
    return "#!/bin/sh\necho quillane " + std::string(version) + "\n";
}

// Runs the program file and gives what it printed.
std::string run_program(const std::filesystem::path& program) {
    std::string out;
    if (FILE* p = ::popen(("'" + program.string() + "'").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        program = dir.path() / "bin" / "quillane";
        write_file(program, program_text("0.7.6"));
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        settings.endpoints = {service.base_url() + "/api/v1/updates/{{target}}/{{arch}}/{{current_version}}"};
        settings.pubkey = keys.setting();
        settings.current_version = "0.7.6";
        settings.program_path = program;
    }

    // A package for the version, signed by the keys for its file name.
    PublishedUpdate signed_update(std::string version, const MinisignKeys& by) {
        PublishedUpdate u;
        u.version = version;
        u.notes = "Notes of " + version;
        u.file_name = "quillane-" + version;
        u.package = program_text(version);
        const auto file = dir.path() / "out" / u.file_name;
        write_file(file, u.package);
        u.signature = by.sign(file, "timestamp:1\tfile:" + u.file_name + "\thashed");
        return u;
    }

    std::shared_ptr<Updater> updater() {
        return std::make_shared<Updater>(settings, http::make_update_transport(client));
    }

    Result<std::string> check(const std::shared_ptr<Updater>& u) {
        std::promise<Result<std::string>> done;
        updater_check(runtime, u, [&](Result<std::string> r) { done.set_value(std::move(r)); });
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        return f.get();
    }

    struct Install {
        Result<std::string> reply = fail("no reply");
        std::vector<std::string> channel_messages;
    };
    Install install(const std::shared_ptr<Updater>& u) {
        auto messages = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
        std::promise<Result<std::string>> done;
        updater_download_and_install(
            runtime, u, json::Value::parse(R"({"onEvent":{"__channel__":5}})"),
            [messages](std::int64_t channel, std::string message) {
                std::lock_guard lock(messages->first);
                messages->second.push_back(std::to_string(channel) + " " + message);
            },
            [&](Result<std::string> r) { done.set_value(std::move(r)); });
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        Install result{f.get(), {}};
        std::lock_guard lock(messages->first);
        result.channel_messages = messages->second;
        return result;
    }

    std::size_t files_in_bin() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(program.parent_path()), {}));
    }

    TempDir dir;
    ReferenceService service;
    MinisignKeys keys;
    http::HttpClient client;
    Runtime runtime{2};
    UpdaterSettings settings;
    std::filesystem::path program;
};

TEST_F(UpdaterTest, AGoodPackageIsOfferedDownloadedVerifiedAndInstalled) {
    service.publish_update(signed_update("0.7.7", keys));
    auto u = updater();
    auto offer = check(u);
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_EQ(*offer, R"({"version":"0.7.7","currentVersion":"0.7.6","body":"Notes of 0.7.7","date":"2026-12-01T10:00:00Z"})");
    EXPECT_EQ(service.requests_to("/api/v1/updates/linux/x86_64/0.7.6").size(), 1u);

    auto done = install(u);
    ASSERT_TRUE(done.reply.ok()) << done.reply.error();
    EXPECT_EQ(*done.reply, "null");
    const auto size = std::to_string(program_text("0.7.7").size());
    EXPECT_EQ(done.channel_messages,
              (std::vector<std::string>{"5 {\"event\":\"Started\",\"data\":{\"contentLength\":" + size + "}}",
                                        "5 {\"event\":\"Progress\",\"data\":{\"chunkLength\":" + size + "}}",
                                        "5 {\"event\":\"Finished\"}"}));
    EXPECT_EQ(service.requests_to("/api/v1/updates/packages/linux/x86_64/quillane-0.7.7").size(), 1u);
    // The restart the page asks for next starts the new program.
    EXPECT_EQ(run_program(program), "quillane 0.7.7\n");
    EXPECT_EQ(files_in_bin(), 1u);
}

TEST_F(UpdaterTest, InstallWithoutAnEarlierCheckChecksFirst) {
    service.publish_update(signed_update("0.8.0-rc.1", keys));
    auto done = install(updater());
    ASSERT_TRUE(done.reply.ok()) << done.reply.error();
    EXPECT_EQ(run_program(program), "quillane 0.8.0-rc.1\n");
}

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
        auto renamed = u;
        renamed.file_name = "quillane-0.7.7-other";
        cases.push_back({"other file name", renamed, "the update's signature is for another file"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.publish_update(c.update);
        auto u = updater();
        ASSERT_TRUE(check(u).ok());
        auto done = install(u);
        ASSERT_FALSE(done.reply.ok());
        EXPECT_EQ(done.reply.error(), c.error);
        EXPECT_EQ(read_file(program), program_text("0.7.6"));
        EXPECT_EQ(files_in_bin(), 1u);
        // The download itself finished; only the check refused it.
        ASSERT_EQ(done.channel_messages.size(), 3u);
    }
}

TEST_F(UpdaterTest, EqualOrOlderVersionsAreNotOffered) {
    for (const char* version : {"0.7.6", "0.7.5", "0.7.6-rc.2", "0.7.6+build.9"}) {
        SCOPED_TRACE(version);
        for (const bool forced : {false, true}) {
            // Forced: the service offers it anyway, and the client must still say no.
            auto update = signed_update(version, keys);
            update.offer_to_every_version = forced;
            service.publish_update(update);
            auto u = updater();
            auto offer = check(u);
            ASSERT_TRUE(offer.ok()) << offer.error();
            EXPECT_EQ(*offer, "null");
            auto done = install(u);
            ASSERT_FALSE(done.reply.ok());
            EXPECT_EQ(done.reply.error(), "no update available");
            EXPECT_TRUE(done.channel_messages.empty());
        }
    }
    EXPECT_EQ(read_file(program), program_text("0.7.6"));
}

TEST_F(UpdaterTest, ServiceFailuresAreErrors) {
    auto u = updater();
    service.force_status("/api/v1/updates/linux/x86_64/0.7.6", 500, R"({"detail":"down"})");
    auto offer = check(u);
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(offer.error(), "update check failed with status 500");
    service.force_status("/api/v1/updates/linux/x86_64/0.7.6", 200, R"({"version":"0.7.7"})");
    EXPECT_FALSE(check(u).ok());
    service.clear_faults();

    service.publish_update(signed_update("0.7.7", keys));
    ASSERT_TRUE(check(u).ok());
    service.force_status("/api/v1/updates/packages/linux/x86_64/quillane-0.7.7", 404);
    auto done = install(u);
    ASSERT_FALSE(done.reply.ok());
    EXPECT_EQ(done.reply.error(), "download failed: 404 Not Found");
    EXPECT_EQ(read_file(program), program_text("0.7.6"));

    std::promise<Result<std::string>> bad_args;
    updater_download_and_install(runtime, u, json::Value::parse("{}"), [](std::int64_t, std::string) {},
                                 [&](Result<std::string> r) { bad_args.set_value(std::move(r)); });
    EXPECT_FALSE(bad_args.get_future().get().ok());
}

}  // namespace
}  // namespace quillane::framework

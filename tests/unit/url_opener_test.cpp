// The real Linux URL opener against a stand-in xdg-open on PATH that records
// its arguments.

#include "platform/linux/xdg_url_opener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/local_commands.hpp"
#include "eventually.hpp"
#include "framework/app.hpp"
#include "recording_events.hpp"
#include "temp_dir.hpp"

namespace quillane::testing {
namespace {

using namespace std::chrono_literals;

// Processes whose parent is this process (running or zombies).
std::vector<int> children() {
    // Scans every /proc entry for processes whose parent is this one.
    std::vector<int> out;
    const int self = ::getpid();
    // The error_code overload keeps a failure to open /proc from throwing; it simply yields no
    // entries.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = read_file(entry.path() / "stat");
        // The command name in a stat file is in parentheses and may contain spaces or ")", so
        // parsing starts after the last ")". Entries without one are skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        int parent = 0;
        // The two fields after the name are the state letter and the parent's process id.
        fields >> state >> parent;
        // The entry's name under /proc is the child's process id.
        if (parent == self) out.push_back(std::stoi(entry.path().filename().string()));
    }
    return out;
}

class XdgUrlOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = tools.path() / "bin";
        std::filesystem::create_directories(bin_);
        // Each run writes its arguments, each followed by a zero byte, to a
        // file of its own, complete only once renamed.
        const auto script = bin_ / "xdg-open";
        {
            std::ofstream out(script);
            // $$ is the script's own process id, so concurrent runs never share a file. The rename
            // makes a run visible only once it is complete, and runs() ignores ".part" files.
            out << "#!/bin/sh\n"
                << "printf '%s\\0' \"$@\" > '" << (tools.path() / "run.$$.part").string() << "'\n"
                << "mv '" << (tools.path() / "run.$$.part").string() << "' '" << (tools.path() / "run.$$").string()
                << "'\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        // An unset PATH is saved as empty, and it comes back as an empty variable on restore.
        old_path_ = path ? path : "";
        ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    // Every run of the stand-in, as its argument lists.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& entry : std::filesystem::directory_iterator(tools.path())) {
            const auto name = entry.path().filename().string();
            if (!name.starts_with("run.") || name.ends_with(".part")) continue;
            std::vector<std::string> args;
            std::string content = read_file(entry.path()), current;
            // Every argument is followed by a zero byte, so "a\0b\0" splits into {"a","b"}. Text
            // after the last zero byte is never pushed.
            for (char c : content) {
                if (c == '\0') {
                    args.push_back(current);
                    current.clear();
                } else {
                    current.push_back(c);
                }
            }
            out.push_back(args);
        }
        return out;
    }

    // Waits until the stand-in has run `count` times and every child has been
    // reaped (a shell in between would still be a child, or have been one).
    void wait_for_runs(std::size_t count) {
        // Both conditions are needed: the first proves the opener ran, and the second proves the
        // opener's process was reaped rather than left as a zombie.
        ASSERT_TRUE(eventually([&] { return runs().size() >= count; })) << "the opener did not run";
        ASSERT_TRUE(eventually([] { return children().empty(); })) << "a child process was left behind";
    }

    TempDir tools;
    std::filesystem::path bin_;
    std::string old_path_;
};

TEST_F(XdgUrlOpenerTest, TheUrlReachesTheOpenerAsItsOneArgumentAndNothingElseRuns) {
    const auto marker = tools.path() / "pwned";
    // The URL contains pipes, semicolons, command substitutions, quotes and a redirection, each of
    // which would create the marker if any shell read it. Passing the test requires a single
    // argument equal to the whole text and no marker.
    const std::string url = "https://example.com/?a=1&b=2|touch " + marker.string() + ";touch " + marker.string() +
                            "&c=$(touch " + marker.string() + ")`touch " + marker.string() + "`'\"> " + marker.string();
    platform::XdgUrlOpener opener;
    ASSERT_TRUE(opener.open(url).ok());
    wait_for_runs(1);
    EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{url}}));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "some part of the URL was run as a command";
}

TEST_F(XdgUrlOpenerTest, OpenUrlHandsTheCheckedUrlToTheRealOpener) {
    auto app = std::make_shared<framework::App>();
    app->url_opener = std::make_shared<platform::XdgUrlOpener>();
    state::SharedState state;
    // open_url passes an https URL on unchanged, metacharacters included. The other two schemes
    // are refused with an error before anything starts, so exactly one run is expected.
    ASSERT_TRUE(commands::open_url(*app, state, "https://example.com/q?x=1&y=a|b;c$(id)").ok());
    EXPECT_EQ(commands::open_url(*app, state, "javascript:alert(1)").error(), "unsupported url scheme");
    EXPECT_EQ(commands::open_url(*app, state, "file:///etc/passwd").error(), "unsupported url scheme");
    wait_for_runs(1);
    EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{"https://example.com/q?x=1&y=a|b;c$(id)"}}));
}

// xdg-open ends with 3 or 4 when no browser takes the URL: open_url had
// already replied, so the failure comes as an event with the URL asked for.
TEST_F(XdgUrlOpenerTest, AnOpenerThatEndsWithAnErrorIsAnnouncedWithTheUrl) {
    const auto failing = bin_ / "failing-open";
    {
        std::ofstream out(failing);
        out << "#!/bin/sh\nexit 4\n";
    }
    std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
    auto events = std::make_shared<RecordingEvents>();
    auto app = std::make_shared<framework::App>();
    app->events = events;
    app->url_opener = std::make_shared<platform::XdgUrlOpener>("failing-open");
    state::SharedState state;
    const std::string url = "https://sync.example/api/v1/auth/google/login?desktop=1";
    // open_url returns ok before the opener ends, so its exit code of 4 can only come back later,
    // as an event.
    ASSERT_TRUE(commands::open_url(*app, state, url).ok());
    const auto failed = events->wait_for(commands::url_open_failed_event, 10s);
    ASSERT_TRUE(failed) << "no event for the failed opener";
    // The payload is the requested URL wrapped in double quotes.
    EXPECT_EQ(failed->payload, "\"" + url + "\"");

    // One that succeeds says nothing.
    events->clear();
    // After clear(), a successful opener must leave the count of failure events at zero.
    app->url_opener = std::make_shared<platform::XdgUrlOpener>();
    ASSERT_TRUE(commands::open_url(*app, state, url).ok());
    wait_for_runs(1);
    EXPECT_EQ(events->count(commands::url_open_failed_event), 0u);
}

TEST_F(XdgUrlOpenerTest, AMissingOpenerIsReportedAsAFailureToStartIt) {
    platform::XdgUrlOpener missing("quillane-no-such-opener");
    const Status s = missing.open("https://example.com/");
    ASSERT_FALSE(s.ok());
    // The message names the program and gives the system's error text and number.
    EXPECT_EQ(s.error(), "failed to start quillane-no-such-opener: No such file or directory (os error 2)");
}

TEST_F(XdgUrlOpenerTest, ValuesThatCannotBeOneUrlArgumentAreRefusedBeforeAnythingStarts) {
    platform::XdgUrlOpener opener;
    EXPECT_FALSE(opener.open("").ok());
    EXPECT_FALSE(opener.open("--help").ok());
    EXPECT_FALSE(opener.open(std::string("https://a.example/\0rm", 21)).ok());
    EXPECT_TRUE(children().empty());
    EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace quillane::testing

// The data-control clipboard backend against a real compositor (run under
// with_sway.py: a headless sway of the suite's own): texts and images both
// ways with wl-clipboard's tools, the change count and its notifications,
// and owners that misbehave (send nothing, send without end, withdraw the
// offer in the middle of a transfer), each of which fails the read without a
// hang while the backend stays usable. The last case takes the compositor
// away under a read (CompositorGone, a suite of its own).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
#include "platform/linux/wayland_data_control.hpp"

namespace {

using namespace std::chrono_literals;
using quillane::platform::ClipboardFormat;
using quillane::platform::linux_desktop::DataControlLimits;
using quillane::platform::linux_desktop::WaylandDataControl;
namespace clipboard = quillane::clipboard;

// Waits for a condition, with a deadline (a failure, never a timing check).
template <class F>
bool eventually(F condition, std::chrono::seconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string run(const std::string& command, const std::string& input = {}) {
    std::string out;
    if (!input.empty()) {
        FILE* pipe = ::popen(command.c_str(), "w");
        if (!pipe) return out;
        std::fwrite(input.data(), 1, input.size(), pipe);
        ::pclose(pipe);
        return out;
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// A selection owner of the test's own (data_control_source), ended with the case.
class Owner {
public:
    Owner(const char* mode, const char* type, const std::string& data) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(QUILLANE_DATA_CONTROL_SOURCE, QUILLANE_DATA_CONTROL_SOURCE, mode, type, data.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
    }
    ~Owner() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_) std::fclose(output_);
    }
    // The owner's next line ("ready" once its selection is set).
    std::string line() {
        char buffer[64] = {};
        if (!output_ || !std::fgets(buffer, sizeof buffer, output_)) return {};
        std::string s = buffer;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

DataControlLimits test_limits() {
    DataControlLimits limits;
    limits.silence = 1s;
    limits.ceiling = 5s;
    limits.max_bytes = 1 << 20;
    return limits;
}

class DataControl : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = WaylandDataControl::connect(nullptr, test_limits());
        ASSERT_TRUE(backend_) << "no data-control manager on " << std::getenv("WAYLAND_DISPLAY");
    }

    // Waits until the backend has seen a selection change since `before`.
    bool changed_since(std::uint64_t before) {
        return eventually([&] { return backend_->change_count().value_or(0) != before; });
    }

    // Waits until the clipboard's text reads as `text`: the end of an owner
    // of an earlier step (killed, so the compositor clears its selection) can
    // come after the next step's start.
    bool reads(const std::string& text) {
        return eventually([&] { return clipboard::get_clipboard_text(*backend_) == text; });
    }

    std::shared_ptr<WaylandDataControl> backend_;
};

TEST_F(DataControl, SpeaksTheWlrootsProtocolOfSway) {
    EXPECT_EQ(backend_->protocol(), "zwlr_data_control_manager_v1");
    EXPECT_TRUE(backend_->connected());
}

TEST_F(DataControl, TextCopiedByAnotherClientIsReadInEachOfItsTypes) {
    // wl-copy offers all the usual text types; owners that offer one alias only.
    for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT"}) {
        SCOPED_TRACE(type);
        Owner owner("serve", type, std::string("grüße, Wayland, as ") + type);
        ASSERT_EQ(owner.line(), "ready");
        EXPECT_TRUE(reads(std::string("grüße, Wayland, as ") + type));
    }
    run("wl-copy", "from wl-copy ✓");
    EXPECT_TRUE(reads("from wl-copy ✓"));
}

TEST_F(DataControl, StringIsLatin1) {
    Owner owner("serve", "STRING", "caf\xe9");
    ASSERT_EQ(owner.line(), "ready");
    EXPECT_TRUE(reads("caf\xc3\xa9"));
}

TEST_F(DataControl, TextWrittenIsPastedInEachTypeAndReadBackFromOurOwnData) {
    const auto before = *backend_->change_count();
    ASSERT_TRUE(clipboard::set_clipboard_text(*backend_, "über alles\nzwei"));
    ASSERT_TRUE(changed_since(before));  // our own selection counts as a change
    for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(run(std::string("wl-paste --no-newline --type '") + type + "'"), "über alles\nzwei");
    }
    EXPECT_EQ(clipboard::get_clipboard_text(*backend_), "über alles\nzwei");
    EXPECT_FALSE(clipboard::get_clipboard_image(*backend_));
    // Another client's copy replaces ours.
    const auto ours = *backend_->change_count();
    run("wl-copy", "theirs");
    ASSERT_TRUE(changed_since(ours));
    EXPECT_EQ(clipboard::get_clipboard_text(*backend_), "theirs");
}

TEST_F(DataControl, ImagesGoBothWaysAsPng) {
    clipboard::ClipboardImage image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    const auto png = clipboard::encode_png(image);
    ASSERT_TRUE(png);
    const std::string png_text(png->begin(), png->end());

    auto before = *backend_->change_count();
    run("wl-copy --type image/png", png_text);
    ASSERT_TRUE(changed_since(before));
    const auto read = clipboard::get_clipboard_image(*backend_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, image.bytes);
    EXPECT_FALSE(clipboard::get_clipboard_text(*backend_));

    before = *backend_->change_count();
    ASSERT_TRUE(clipboard::set_clipboard_image(*backend_, image));
    ASSERT_TRUE(changed_since(before));
    const std::string pasted = run("wl-paste --type image/png");
    const auto decoded = clipboard::decode_png(std::vector<std::uint8_t>(pasted.begin(), pasted.end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bytes, image.bytes);
    EXPECT_NE(run("wl-paste --list-types").find("image/bmp"), std::string::npos);
}

TEST_F(DataControl, ChangesAreToldAsTheyHappenAndAStandingClipboardTellsNothing) {
    std::atomic<int> told{0};
    const auto subscription = backend_->subscribe_changes([&] { told.fetch_add(1); });
    ASSERT_TRUE(subscription);
    run("wl-copy", "one");
    ASSERT_TRUE(eventually([&] { return told.load() >= 1; }));
    std::this_thread::sleep_for(300ms);
    const int settled = told.load();
    const auto count = backend_->change_count();
    // Reading moves nothing.
    EXPECT_EQ(clipboard::get_clipboard_text(*backend_), "one");
    EXPECT_EQ(clipboard::get_clipboard_text(*backend_), "one");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told.load(), settled);
    EXPECT_EQ(backend_->change_count(), count);
}

// Owners that misbehave: the read fails within its limits and says why; a
// good copy afterwards reads as usual.
TEST_F(DataControl, OwnersThatMisbehaveFailTheReadWithoutAHang) {
    struct Case {
        const char* mode;
        std::string data;
        const char* error;
    };
    const Case cases[] = {
        {"silent", "", "sent nothing in time"},
        {"endless", std::string(4096, 'x'), "larger than allowed"},
        {"withdraw", "the first half", "withdrawn during the read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto before = *backend_->change_count();
        Owner owner(c.mode, "text/plain;charset=utf-8", c.data.empty() ? "-" : c.data);
        ASSERT_EQ(owner.line(), "ready");
        ASSERT_TRUE(changed_since(before));
        auto session = backend_->try_open();
        ASSERT_TRUE(session);
        ASSERT_EQ(session->offers(ClipboardFormat::unicode_text).value_or(false), true);
        const auto read = session->read(ClipboardFormat::unicode_text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        session.reset();
        // The failed read leaves the backend as it was: the next copy reads.
        const auto after = *backend_->change_count();
        run("wl-copy", std::string("after ") + c.mode);
        ASSERT_TRUE(changed_since(after));
        EXPECT_EQ(clipboard::get_clipboard_text(*backend_), std::string("after ") + c.mode);
    }
}

// Six attempts to open, as on every platform: a session held by another
// thread through them fails the write with the core's text.
TEST_F(DataControl, ASessionHeldElsewhereFailsTheOtherOpener) {
    auto held = backend_->try_open();
    ASSERT_TRUE(held);
    std::thread other([&] {
        const auto written = clipboard::set_clipboard_text(*backend_, "late");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), clipboard::held_by_another_party_error);
    });
    other.join();
    held.reset();
    EXPECT_TRUE(clipboard::set_clipboard_text(*backend_, "now"));
}

TEST(CompositorGone, ReadsAndWritesFailAndNothingHangs) {
    auto backend = WaylandDataControl::connect(nullptr, test_limits());
    ASSERT_TRUE(backend);
    std::atomic<int> told{0};
    const auto subscription = backend->subscribe_changes([&] { told.fetch_add(1); });
    {
        // A read in progress when the compositor goes ends with it.
        Owner owner("silent", "text/plain;charset=utf-8", "-");
        ASSERT_EQ(owner.line(), "ready");
        ASSERT_TRUE(eventually([&] { return told.load() >= 1; }));
        auto session = backend->try_open();
        ASSERT_TRUE(session);
        std::thread killer([] {
            std::this_thread::sleep_for(200ms);
            const char* pid = std::getenv("QUILLANE_SWAY_PID");
            ASSERT_TRUE(pid);
            ::kill(std::atoi(pid), SIGKILL);
        });
        EXPECT_FALSE(session->read(ClipboardFormat::unicode_text));
        killer.join();
    }
    ASSERT_TRUE(eventually([&] { return !backend->connected(); }));
    EXPECT_FALSE(backend->try_open());
    EXPECT_FALSE(clipboard::get_clipboard_text(*backend));
    EXPECT_EQ(clipboard::set_clipboard_text(*backend, "x").error(), clipboard::held_by_another_party_error);
    EXPECT_FALSE(WaylandDataControl::connect(nullptr, test_limits()));
}

}  // namespace

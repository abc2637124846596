// The clipboard watcher's turns against the in-memory clipboard, in manual
// mode so that every sighting shows as one "sync://pending" and nothing needs
// the network.
#include <gtest/gtest.h>

#include <thread>

#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
#include "eventually.hpp"
#include "sync/control.hpp"
#include "sync/protocol.hpp"
#include "sync/watcher.hpp"
#include "test_app.hpp"

namespace quillane::sync {
namespace {

using Format = platform::ClipboardFormat;

platform::Bytes utf16z(std::string_view ascii) {
    platform::Bytes out;
    for (const char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
    out.insert(out.end(), {0, 0});
    return out;
}

platform::Bytes png_of(std::uint8_t shade) {
    return *clipboard::encode_png({2, 1, {shade, 2, 3, 255, 4, 5, shade, 128}});
}

class Watcher : public ::testing::Test {
protected:
    Watcher() {
        state->with_state([](state::AppState& s) { s.manual_sync = true; });
        settings.ping_every = 0;
    }
    void baseline() { memory = watcher_baseline(*t.clipboard); }
    void turn() { t.run(watcher_turn(t.app, state, queue.sender, memory, settings)); }
    std::size_t sightings() const { return t.events->count("sync://pending"); }

    quillane::testing::TestApp t;
    state::StateHandle state = state::make_state();
    framework::OutgoingQueue queue = framework::outgoing_queue(t.runtime->executor());
    WatcherSettings settings;
    WatcherMemory memory;
};

// An unchanged clipboard costs a turn no access at all, whether it holds a
// text, an image, both, or nothing of either kind.
TEST_F(Watcher, AStandingClipboardIsNotOpenedWhateverItHolds) {
    platform::Bytes damaged = png_of(1);
    damaged.resize(damaged.size() / 2);
    const struct {
        const char* name;
        std::vector<platform::ClipboardEntry> content;
    } cases[] = {
        {"empty", {}},
        {"text only", {{Format::unicode_text, utf16z("standing")}}},
        {"an empty text", {{Format::unicode_text, utf16z("")}}},
        {"image only", {{Format::png, png_of(1)}}},
        {"text and image", {{Format::unicode_text, utf16z("both")}, {Format::png, png_of(2)}}},
        {"a damaged image", {{Format::png, damaged}}},
    };
    for (const auto& c : cases) {
        t.clipboard->put(c.content);
        baseline();
        const int attempts = t.clipboard->open_attempts();
        for (int i = 0; i < 4; ++i) turn();
        EXPECT_EQ(t.clipboard->open_attempts(), attempts) << c.name;
        EXPECT_EQ(sightings(), 0u) << c.name;
    }
}

// Remembered absence hides nothing: what comes after it is seen at the next turn.
TEST_F(Watcher, WhatArrivesOnAClipboardRememberedEmptyIsSeenAtTheNextTurn) {
    baseline();
    turn();
    t.clipboard->put(Format::unicode_text, utf16z("first"));
    turn();
    EXPECT_EQ(sightings(), 1u);
    t.clipboard->put(Format::png, png_of(3));
    turn();
    EXPECT_EQ(sightings(), 2u);
    t.clipboard->clear();
    turn();
    t.clipboard->put({{Format::unicode_text, utf16z("second")}, {Format::png, png_of(4)}});
    turn();
    EXPECT_EQ(sightings(), 4u);
    const int attempts = t.clipboard->open_attempts();
    turn();
    EXPECT_EQ(t.clipboard->open_attempts(), attempts);
}

// A read that failed says nothing of the content: the next turn reads again
// although the change count has not moved, and then sees the new item.
TEST_F(Watcher, AFailedReadIsTriedAgainAtTheNextTurn) {
    enum class Fault { held, query_fails, unreadable };
    const struct {
        const char* name;
        Format format;
        Fault fault;
    } cases[] = {
        {"text, clipboard held", Format::unicode_text, Fault::held},
        {"text, formats cannot be asked", Format::unicode_text, Fault::query_fails},
        {"text, data unreadable", Format::unicode_text, Fault::unreadable},
        {"image, clipboard held", Format::png, Fault::held},
        {"image, formats cannot be asked", Format::png, Fault::query_fails},
        {"image, data unreadable", Format::png, Fault::unreadable},
    };
    std::uint8_t serial = 10;
    for (const auto& c : cases) {
        t.clipboard->clear();
        baseline();
        ++serial;
        t.clipboard->put(c.format, c.format == Format::png ? png_of(serial) : utf16z("text " + std::to_string(serial)));
        // Both kinds' reads fail in this turn.
        if (c.fault == Fault::held) t.clipboard->hold_for_attempts(2 * clipboard::open_attempts);
        if (c.fault == Fault::query_fails) t.clipboard->fail_queries(2);
        if (c.fault == Fault::unreadable) t.clipboard->fail_reads_of(c.format);
        const std::size_t before = sightings();
        turn();
        EXPECT_EQ(sightings(), before) << c.name;
        t.clipboard->allow_reads_of(c.format);
        turn();
        EXPECT_EQ(sightings(), before + 1) << c.name;
        const int attempts = t.clipboard->open_attempts();
        turn();
        EXPECT_EQ(t.clipboard->open_attempts(), attempts) << c.name << ": read again after a good read";
    }
}

// A received text that the clipboard already held leaves no marker behind:
// the user's later copies of that text, after another one, are each seen.
TEST_F(Watcher, AReceivedTextTheClipboardAlreadyHeldSwallowsNoLaterCopy) {
    const struct {
        const char* name;
        std::string held;      // what the clipboard holds when the item arrives
        std::string received;  // the text of the received item
    } cases[] = {
        {"the same text", "T", "T"},
        {"a text cut at a zero character", "abc", std::string("abc\0tail", 8)},
    };
    for (const auto& c : cases) {
        t.clipboard->put(Format::unicode_text, utf16z(c.held));
        baseline();
        json::Value message = {{"type", "clipboard.new"},
                               {"payload", {{"id", "it_1"}, {"content_type", "text"}, {"text_content", c.received}}}};
        handle_incoming(t.app, state, json::dump(message));
        turn();
        const std::size_t before = sightings();
        t.clipboard->put(Format::unicode_text, utf16z("U"));
        turn();
        t.clipboard->put(Format::unicode_text, utf16z(c.held));
        turn();
        EXPECT_EQ(sightings(), before + 2) << c.name << ": U, then the held text again";
        state->with_state([](state::AppState& s) { s.last_remote_text.reset(); });
    }
}

// ---- the whole task -----------------------------------------------------

using quillane::testing::eventually;

// The task on its runtime, turning every 5 ms: a clipboard that tells its
// changes lets it sleep while nothing changes, between its pings.
class WatcherTask : public Watcher {
protected:
    WatcherTask() { settings.interval = 5ms; }
    ~WatcherTask() override {
        task.abort();
        EXPECT_TRUE(eventually([&] { return task.finished(); })) << "the abort ends the task in its sleep";
    }
    void start() {
        task = t.runtime->spawn("watcher_task",
                                watch_clipboard(t.app, state, current_generation(*state), queue.sender, settings));
    }
    std::size_t pings() {
        while (auto text = queue.receiver.try_receive()) received += *text == ping_message();
        return received;
    }
    // How often the task has looked at the clipboard's change count: once a turn.
    int looks() const { return t.clipboard->change_count_reads(); }

    framework::TaskHandle task;
    std::size_t received = 0;
};

TEST_F(WatcherTask, SleepsThroughAStandingClipboardAndWakesForAChange) {
    t.clipboard->put(Format::unicode_text, utf16z("standing"));
    start();
    std::this_thread::sleep_for(300ms);  // sixty turns' time
    EXPECT_LE(looks(), 10);
    const int before = looks();

    t.clipboard->put(Format::unicode_text, utf16z("new"));
    ASSERT_TRUE(eventually([&] { return sightings() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(looks() - before, 10);
    EXPECT_EQ(sightings(), 1u);

    // Still awake to the next change, whatever its kind.
    t.clipboard->put(Format::png, png_of(7));
    EXPECT_TRUE(eventually([&] { return sightings() == 2; }));
}

TEST_F(WatcherTask, ThePingStillComesEveryTenthTurnWhileTheClipboardStands) {
    settings.ping_every = 10;
    start();
    ASSERT_TRUE(eventually([&] { return pings() >= 6; }));
    // A turn a ping and the look before the sleep, where polling looks ten times.
    EXPECT_LE(looks(), 3 * static_cast<int>(pings()) + 5);
}

TEST_F(WatcherTask, AClipboardThatCannotBeReadIsLookedAtEveryTurn) {
    t.clipboard->put(Format::unicode_text, utf16z("unreadable"));
    t.clipboard->fail_reads_of(Format::unicode_text);
    start();
    EXPECT_TRUE(eventually([&] { return t.clipboard->open_attempts() >= 20; }));
    // The baseline could not read it either, so once readable it is new.
    t.clipboard->allow_reads_of(Format::unicode_text);
    EXPECT_TRUE(eventually([&] { return sightings() == 1; }));
}

TEST_F(WatcherTask, WithoutChangeCountTheTaskPolls) {
    t.clipboard->drop_change_counter();
    start();
    EXPECT_TRUE(eventually([&] { return looks() >= 30; }));
    t.clipboard->put(Format::unicode_text, utf16z("seen"));
    EXPECT_TRUE(eventually([&] { return sightings() == 1; }));
}

}  // namespace
}  // namespace quillane::sync

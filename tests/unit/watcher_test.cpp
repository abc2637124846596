// The clipboard watcher's turns against the in-memory clipboard, in manual
// mode so that every sighting shows as one "sync://pending" and nothing needs
// the network.
#include <gtest/gtest.h>

#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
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

}  // namespace
}  // namespace quillane::sync

/*
 * Checks how a login code is taken from a deep-link payload and when the app keeps it.
 * login_code_of_payload reads a JSON array of URL strings and returns the first `code` query value
 * found in a URL of the app's scheme. accept_deep_link keeps and announces that code only while a
 * browser sign-in started by begin_sign_in is open and no device token is set. current_link_json
 * hands a link back only if its code is the one still pending. The DeepLinkState fixture reaches
 * AppState through SharedState::with_state and records emit attempts with RecordingEvents.
 */
#include "app/deep_link.hpp"
#include "framework/deep_links.hpp"

#include <gtest/gtest.h>

#include "recording_events.hpp"

namespace quillane::app {
namespace {

TEST(DeepLinkPayload, CodeAndQueryRules) {
    struct Case {
        const char* payload;
        // nullopt means no code was found or the payload was rejected; an empty string means the
        // key is present, as in `code=` or a bare `code`, so the two must stay apart.
        std::optional<std::string> code;
    };
    // The query is form-decoded: `+` becomes a space while `%2B` stays a plus. Names are decoded
    // before matching, so `co%64e` counts as `code`. The first `code` in a URL wins and the
    // fragment is cut off first. The scheme matches in any case, but the key only in exact case.
    // An invalid byte such as `%FF` becomes the UTF-8 replacement character instead of failing.
    // JSON whitespace around the array is allowed, but a trailing non-breaking space is not.
    const Case cases[] = {
        {R"(["quillane://auth?code=X"])", "X"},
        {R"(["quillane://auth?state=1&code=abc"])", "abc"},
        {R"(["quillane://auth?code=first&code=second"])", "first"},
        {R"(["quillane://auth?code=a+b"])", "a b"},
        {R"(["quillane://auth?code=a%2Bb"])", "a+b"},
        {R"(["quillane://auth?code="])", ""},
        {R"(["quillane://auth?code"])", ""},
        {R"(["quillane://auth?code=%20x%20"])", " x "},
        {R"(["quillane://auth?code=%C3%A9"])", "\xC3\xA9"},
        {R"(["quillane://auth?code=%FFz"])", "\xEF\xBF\xBDz"},
        {R"(["quillane://auth?co%64e=enc"])", "enc"},
        {R"(["quillane://auth?code=X#code=Y"])", "X"},
        {R"(["quillane://auth?code=AB#x"])", "AB"},
        {R"(["quillane://auth?code=AB#x#y[1]"])", "AB"},
        // What browsers leave unencoded in a query is read as it stands.
        {R"(["quillane://auth?code=A[B]"])", "A[B]"},
        {R"(["quillane://auth?state=[x&code=C"])", "C"},
        {R"(["quillane://auth?code=a|b{c}^`\\"])", "a|b{c}^`\\"},
        {R"(["quillane://auth?code=%5B"])", "["},
        {R"(["quillane://auth?&&code=Y&"])", "Y"},
        {R"(["quillane://auth?a=b=c&code=d=e"])", "d=e"},
        {R"(["QUILLANE://auth?code=up"])", "up"},
        {R"(["quillane:?code=Z"])", "Z"},
        {" \n[ \"quillane://auth?code=W\" ]\t", "W"},
        {R"(["quillane://auth#code=X"])", std::nullopt},
        {R"(["quillane://auth"])", std::nullopt},
        {R"(["quillane://auth?"])", std::nullopt},
        {R"(["quillane://auth?Code=X&codes=Y"])", std::nullopt},
        {R"(["https://q.example/?code=X"])", std::nullopt},
        {R"(["quillanex://auth?code=X"])", std::nullopt},
        // The first URL with a code wins; URLs without one are passed over.
        {R"(["https://q.example/?code=X","quillane://a?code=Y"])", "Y"},
        {R"(["quillane://a?x=1","quillane://b?code=2"])", "2"},
        {R"(["quillane://a?code=1","quillane://b?code=2"])", "1"},
        // One bad element spoils the whole payload.
        {R"(["not a url","quillane://a?code=Y"])", std::nullopt},
        {R"(["quillane://a?code=Y","quillane://a?code=%zz"])", std::nullopt},
        {R"(["quillane://a?code=Y","quillane://a b?code=Z"])", std::nullopt},
        {R"(["quillane://a?code=Y","quillane://[a?code=Z"])", std::nullopt},
        {R"(["quillane://a?code=Y",5])", std::nullopt},
        {R"(["quillane://a?code=Y"] x)", std::nullopt},
        {R"(["quillane://a?code=Y"])"
         "\xC2\xA0",
         std::nullopt},
        {R"("quillane://a?code=Y")", std::nullopt},
        {R"({"url":"quillane://a?code=Y"})", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the payload names the failing row, since the table gives rows no other label.
    for (const auto& c : cases) EXPECT_EQ(login_code_of_payload(c.payload), c.code) << c.payload;
}

// Each test gets a fresh SharedState and recorder, so no sign-in is open and no code is pending at
// the start.
class DeepLinkState : public ::testing::Test {
protected:
    state::SharedState state;
    // Counts emit attempts, failed ones too, and keeps each event's payload by event name.
    quillane::testing::RecordingEvents events;

    // Reads the pending code inside with_state and returns it by value, so later checks hold no
    // reference into the state.
    std::optional<std::string> pending() {
        return state.with_state([](state::AppState& s) { return s.pending_auth_code; });
    }
    // Defaults to now so a code accepted right after falls inside the window; begin_sign_in also
    // discards any code already pending.
    void start_sign_in(state::SteadyTime at = state::SignInClock::now()) {
        state.with_state([&](state::AppState& s) { state::begin_sign_in(s, at); });
    }
};

// The second code replaces the first, and each is announced as a JSON string: `%22q%22+%5C`
// decodes to `"q" \`, which is emitted with its quotes and backslash escaped.
TEST_F(DeepLinkState, UnpairedKeepsTheNewestCodeAndAnnouncesItAsAJsonString) {
    start_sign_in();
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=old"])"), DeepLinkOutcome::kept);
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=%22q%22+%5C"])"), DeepLinkOutcome::kept);
    EXPECT_EQ(pending(), "\"q\" \\");
    const auto announced = events.events_named(deep_link_code_event);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].payload, R"("old")");
    EXPECT_EQ(announced[1].payload, R"("\"q\" \\")");
}

// No sign-in is open here, yet the outcome is no_code rather than not_signing_in, so a payload
// without a code is turned away before the sign-in is looked at.
TEST_F(DeepLinkState, NoCodeChangesNothing) {
    state.with_state([](state::AppState& s) { s.pending_auth_code = "earlier"; });
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?state=1"])"), DeepLinkOutcome::no_code);
    EXPECT_EQ(pending(), "earlier");
    EXPECT_EQ(events.attempts(), 0u);
}

// A set device_token wins over an open sign-in: the new code is neither stored nor announced, and
// the earlier one stays.
TEST_F(DeepLinkState, PairedDeviceDropsTheCode) {
    start_sign_in();
    state.with_state([](state::AppState& s) {
        s.device_token = "dt";
        s.pending_auth_code = "earlier";
    });
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=X"])"), DeepLinkOutcome::dropped);
    EXPECT_EQ(pending(), "earlier");
    EXPECT_EQ(events.attempts(), 0u);
}

// The code is stored even though the emit fails, and exactly one emit was tried.
TEST_F(DeepLinkState, AFailedAnnouncementStillKeepsTheCode) {
    start_sign_in();
    events.fail_emits(true);
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=X"])"), DeepLinkOutcome::kept);
    EXPECT_EQ(pending(), "X");
    EXPECT_EQ(events.attempts(), 1u);
}

TEST_F(DeepLinkState, ACodeIsKeptOnlyWithinABrowserSignInTheUserStarted) {
    using namespace std::chrono_literals;
    const auto t0 = state::SignInClock::now();
    const auto payload = R"(["quillane://auth?code=X"])";

    // Planted before any sign-in: neither kept nor announced, so the sign-in
    // view never sees it.
    EXPECT_EQ(accept_deep_link(state, events, payload, t0), DeepLinkOutcome::not_signing_in);
    // Before any sign-in, nothing is stored.
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(events.attempts(), 0u);

    // A code that was pending when the user starts the sign-in is discarded.
    state.with_state([](state::AppState& s) { s.pending_auth_code = "EARLIER"; });
    // Starting the sign-in clears "EARLIER", so only codes that arrive after it can be kept.
    start_sign_in(t0);
    EXPECT_EQ(pending(), std::nullopt);

    struct Case {
        std::chrono::seconds since_start;
        DeepLinkOutcome outcome;
    };
    // The window is closed at both ends: offsets 0 through SIGN_IN_WINDOW keep the code, one
    // second past it does not, and a time before the start is refused too.
    const Case cases[] = {
        {0s, DeepLinkOutcome::kept},
        {state::SIGN_IN_WINDOW - 1s, DeepLinkOutcome::kept},
        {state::SIGN_IN_WINDOW, DeepLinkOutcome::kept},
        {state::SIGN_IN_WINDOW + 1s, DeepLinkOutcome::not_signing_in},
        {-1s, DeepLinkOutcome::not_signing_in},  // a clock that seems to go back opens nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since_start.count());
        // Clearing before each row makes the pending value come only from this row's call.
        state.with_state([](state::AppState& s) { s.pending_auth_code.reset(); });
        // Counting from the previous total lets one row's announcement be checked on its own.
        const auto before = events.attempts();
        EXPECT_EQ(accept_deep_link(state, events, payload, t0 + c.since_start), c.outcome);
        const bool kept = c.outcome == DeepLinkOutcome::kept;
        EXPECT_EQ(pending(), kept ? std::optional<std::string>("X") : std::nullopt);
        EXPECT_EQ(events.attempts(), before + (kept ? 1u : 0u));
    }

    // A retry in the browser within the window replaces the failed code.
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=RETRY"])", t0 + 60s), DeepLinkOutcome::kept);
    EXPECT_EQ(pending(), "RETRY");
}

// The service's current link goes to the pages only as far as the code gate
// lets its code through.
TEST_F(DeepLinkState, TheCurrentLinkIsHandedOutOnlyForTheOpenSignInsCode) {
    const std::string planted = "quillane://auth?code=PLANTED";
    const std::string asked = "quillane://auth?code=ASKED";
    const auto t0 = state::SignInClock::now();

    // Planted with no sign-in open, also after one has begun.
    EXPECT_EQ(accept_deep_link(state, events, framework::url_array_json({planted}), t0),
              DeepLinkOutcome::not_signing_in);
    // With no sign-in open, even the matching link yields the JSON null.
    EXPECT_EQ(current_link_json(state, planted, t0), "null");
    start_sign_in(t0);
    // Opening a sign-in alone is not enough, since the planted code was never stored.
    EXPECT_EQ(current_link_json(state, planted, t0), "null");

    // The link that the open sign-in kept.
    ASSERT_EQ(accept_deep_link(state, events, framework::url_array_json({asked}), t0), DeepLinkOutcome::kept);
    // The link comes back as a one-element JSON array, the same shape url_array_json builds for a
    // payload.
    EXPECT_EQ(current_link_json(state, asked, t0), R"(["quillane://auth?code=ASKED"])");
    // No link, or a link without a code, gives null even while ASKED is pending.
    EXPECT_EQ(current_link_json(state, std::nullopt, t0), "null");
    EXPECT_EQ(current_link_json(state, "quillane://auth?state=1", t0), "null");
    // Past the window the kept code no longer counts, though it is still pending.
    EXPECT_EQ(current_link_json(state, asked, t0 + state::SIGN_IN_WINDOW + std::chrono::seconds(1)), "null")
        << "the sign-in is over";
    state.with_state([](state::AppState& s) { s.device_token = "dt"; });
    EXPECT_EQ(current_link_json(state, asked, t0), "null") << "paired";
    // Unpairing again so the last check depends only on the pending code.
    state.with_state([](state::AppState& s) { s.device_token.reset(); });
    // Taken by the sign-in view: used up.
    state.with_state([](state::AppState& s) { s.pending_auth_code.reset(); });
    // Once the pending code is cleared, the same link gives null.
    EXPECT_EQ(current_link_json(state, asked, t0), "null");
}

}  // namespace
}  // namespace quillane::app

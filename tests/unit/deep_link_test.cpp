#include "app/deep_link.hpp"

#include <gtest/gtest.h>

#include "recording_events.hpp"

namespace quillane::app {
namespace {

TEST(DeepLinkPayload, CodeAndQueryRules) {
    struct Case {
        const char* payload;
        std::optional<std::string> code;
    };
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
    for (const auto& c : cases) EXPECT_EQ(login_code_of_payload(c.payload), c.code) << c.payload;
}

class DeepLinkState : public ::testing::Test {
protected:
    state::SharedState state;
    quillane::testing::RecordingEvents events;

    std::optional<std::string> pending() {
        return state.with_state([](state::AppState& s) { return s.pending_auth_code; });
    }
};

TEST_F(DeepLinkState, UnpairedKeepsTheNewestCodeAndAnnouncesItAsAJsonString) {
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=old"])"), DeepLinkOutcome::kept);
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=%22q%22+%5C"])"), DeepLinkOutcome::kept);
    EXPECT_EQ(pending(), "\"q\" \\");
    const auto announced = events.events_named(deep_link_code_event);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].payload, R"("old")");
    EXPECT_EQ(announced[1].payload, R"("\"q\" \\")");
}

TEST_F(DeepLinkState, NoCodeChangesNothing) {
    state.with_state([](state::AppState& s) { s.pending_auth_code = "earlier"; });
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?state=1"])"), DeepLinkOutcome::no_code);
    EXPECT_EQ(pending(), "earlier");
    EXPECT_EQ(events.attempts(), 0u);
}

TEST_F(DeepLinkState, PairedDeviceDropsTheCode) {
    state.with_state([](state::AppState& s) {
        s.device_token = "dt";
        s.pending_auth_code = "earlier";
    });
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=X"])"), DeepLinkOutcome::dropped);
    EXPECT_EQ(pending(), "earlier");
    EXPECT_EQ(events.attempts(), 0u);
}

TEST_F(DeepLinkState, AFailedAnnouncementStillKeepsTheCode) {
    events.fail_emits(true);
    EXPECT_EQ(accept_deep_link(state, events, R"(["quillane://auth?code=X"])"), DeepLinkOutcome::kept);
    EXPECT_EQ(pending(), "X");
    EXPECT_EQ(events.attempts(), 1u);
}

}  // namespace
}  // namespace quillane::app

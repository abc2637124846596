// Deep links from command lines: which argument lists carry a URL, the event
// they become, and what get_current answers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/deep_links.hpp"
#include "recording_events.hpp"

namespace quillane::framework {
namespace {

const std::vector<std::string> schemes = {"quillane"};

TEST(DeepLinkArguments, OnlyOneUrlOfOurSchemeAfterTheProgramPath) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {{"/usr/bin/quillane", "quillane://auth?code=abc"}, "quillane://auth?code=abc"},
        {{"quillane", "QUILLANE://auth?code=a+b%2B"}, "QUILLANE://auth?code=a+b%2B"},  // kept exactly as given
        {{"quillane", "quillane:auth"}, "quillane:auth"},
        {{"quillane", "quillane://"}, "quillane://"},
        {{"quillane"}, std::nullopt},
        {{}, std::nullopt},
        {{"quillane", "quillane://a", "quillane://b"}, std::nullopt},  // two arguments after the path
        {{"quillane", "--autostart"}, std::nullopt},
        {{"quillane", "https://example.com/?code=1"}, std::nullopt},
        {{"quillane", "quillanex://auth?code=1"}, std::nullopt},
        {{"quillane", "quillane"}, std::nullopt},
        // A fragment, and what browsers leave unencoded in a query or a
        // fragment, keep the link, exactly as given.
        {{"quillane", "quillane://auth?code=AB#x"}, "quillane://auth?code=AB#x"},
        {{"quillane", "quillane://auth#x?code=AB"}, "quillane://auth#x?code=AB"},
        {{"quillane", "quillane://auth?code=A[B]&x=|{^}`\\"}, "quillane://auth?code=A[B]&x=|{^}`\\"},
        {{"quillane", "quillane://auth?code=AB#x#[y]"}, "quillane://auth?code=AB#x#[y]"},
        {{"quillane", "quillane://[::1]/auth?code=AB"}, "quillane://[::1]/auth?code=AB"},
        {{"quillane", "quillane://user:pw@host.:8080/a%2Fb?code=%41B"},
         "quillane://user:pw@host.:8080/a%2Fb?code=%41B"},
        {{"quillane", "quillane://auth?code=AB\\#x\\"}, "quillane://auth?code=AB\\#x\\"},
        // Not a URL (RFC 3986): elsewhere than in the query and fragment, or a
        // character that a browser would have encoded.
        {{"quillane", "quillane://a b"}, std::nullopt},
        {{"quillane", "quillane://[auth?code=AB"}, std::nullopt},
        {{"quillane", "quillane://au|th?code=AB"}, std::nullopt},
        {{"quillane", "quillane://auth\\x?code=AB"}, std::nullopt},
        {{"quillane", "quillane://auth?code=a\"b"}, std::nullopt},
        {{"quillane", "quillane://auth?code=a b"}, std::nullopt},
        {{"quillane", "quillane://auth?code=%zz"}, std::nullopt},
        {{"quillane", "quillane://auth?code=\xC3\xA9"}, std::nullopt},
        {{"quillane", "[quillane://auth?code=AB"}, std::nullopt},
        {{"quillane", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deep_link_of_arguments(c.args, schemes), c.url)
            << (c.args.size() > 1 ? c.args[1] : "(" + std::to_string(c.args.size()) + " args)");
    }
}

TEST(DeepLinks, EmitsTheUrlArrayAndKeepsTheCurrentUrl) {
    auto events = std::make_shared<testing::RecordingEvents>();
    DeepLinks links(schemes, events);
    EXPECT_EQ(links.get_current_json(), "null");

    EXPECT_FALSE(links.handle_arguments({"quillane", "--autostart"}));
    EXPECT_EQ(events->count(deep_link_event), 0u);

    EXPECT_TRUE(links.handle_arguments({"quillane", "quillane://auth?code=x%22y"}));
    auto events_seen = events->events_named("deep-link://new-url");
    ASSERT_EQ(events_seen.size(), 1u);
    EXPECT_EQ(events_seen[0].payload, R"(["quillane://auth?code=x%22y"])");
    EXPECT_EQ(links.get_current_json(), R"(["quillane://auth?code=x%22y"])");

    // A later start without a link leaves the current URL; a new link replaces it.
    EXPECT_FALSE(links.handle_arguments({"quillane"}));
    EXPECT_TRUE(links.handle_arguments({"quillane", "quillane://auth?code=2"}));
    EXPECT_EQ(links.current(), "quillane://auth?code=2");
    EXPECT_EQ(events->count(deep_link_event), 2u);
}

TEST(DeepLinks, AFailedEmissionStillRecordsTheUrl) {
    auto events = std::make_shared<testing::RecordingEvents>();
    events->fail_emits(true);
    DeepLinks links(schemes, events);
    EXPECT_TRUE(links.handle_arguments({"quillane", "quillane://auth?code=1"}));
    EXPECT_EQ(links.current(), "quillane://auth?code=1");
}

TEST(DeepLinks, UrlArrayJson) {
    EXPECT_EQ(url_array_json({}), "[]");
    EXPECT_EQ(url_array_json({"a", "b\\"}), R"(["a","b\\"])");
}

}  // namespace
}  // namespace quillane::framework

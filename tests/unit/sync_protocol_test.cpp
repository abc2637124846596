// The sync protocol's pure parts and handle_incoming against an in-memory
// clipboard and a recording event sink.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clipboard.hpp"
#include "fake_clipboard.hpp"
#include "framework/app.hpp"
#include "recording_events.hpp"
#include "sync/control.hpp"
#include "sync/crypto.hpp"
#include "sync/protocol.hpp"
#include "sync/push.hpp"
#include "sync/token_refresh.hpp"

namespace quillane::sync {
namespace {

// The expected strings show how websocket_url builds its result: trailing slashes collapse into
// the single slash before "ws", a path such as "/base/" keeps its segments, and input with no
// scheme is left as it is apart from the suffix. So even an empty server URL yields "/ws".
TEST(WebsocketUrl, ReplacesSchemesEverywhereAndAppendsWs) {
    struct Case {
        std::string server_url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"https://sync.example.com", "wss://sync.example.com/ws"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
        {"https://sync.example.com/", "wss://sync.example.com/ws"},
        {"https://sync.example.com///", "wss://sync.example.com/ws"},
        {"https://example.com/base/", "wss://example.com/base/ws"},
        // Every occurrence, not only the leading one; https before http.
        {"https://a.example/?next=http://b.example", "wss://a.example/?next=ws://b.example/ws"},
        {"http://a/https://b", "ws://a/wss://b/ws"},
        {"example.com", "example.com/ws"},
        {"", "/ws"},
    };
    // The server URL is streamed into each failure so that a broken row can be identified in a
    // table of nine.
    for (const auto& c : cases) EXPECT_EQ(websocket_url(c.server_url), c.expected) << c.server_url;
}

// Each row fixes the five parts that build_handshake_request splits a URL into. A missing port
// falls back to 443 for wss and 80 for ws. The Host header carries the port only when the URL
// spelled one out. User info is dropped. IPv6 brackets are stripped from host but kept in the Host
// header. The scheme is lowercased while the host keeps its case.
TEST(HandshakeRequest, TakesHostPortAndTargetFromTheUrl) {
    struct Case {
        std::string url;
        std::string scheme, host, port, host_header, target;
    };
    // The ftp row yields an empty port rather than an error, so an unknown scheme passes this
    // step.
    const std::vector<Case> cases = {
        {"wss://sync.example.com/ws", "wss", "sync.example.com", "443", "sync.example.com", "/ws"},
        {"ws://127.0.0.1:8080/ws", "ws", "127.0.0.1", "8080", "127.0.0.1:8080", "/ws"},
        {"ws://localhost/base/ws?x=1", "ws", "localhost", "80", "localhost", "/base/ws?x=1"},
        {"wss://user:pw@host.example:9443/ws", "wss", "host.example", "9443", "host.example:9443", "/ws"},
        {"wss://[::1]:9000/ws", "wss", "::1", "9000", "[::1]:9000", "/ws"},
        {"WSS://Host.Example/ws", "wss", "Host.Example", "443", "Host.Example", "/ws"},
        // Builds; the client refuses the scheme when it connects.
        {"ftp://host.example/ws", "ftp", "host.example", "", "host.example", "/ws"},
    };
    for (const auto& c : cases) {
        auto request = build_handshake_request(c.url, "tok");
        // ASSERT rather than EXPECT, because the dereferences below would be invalid on an error
        // result. The error text is printed to show why the URL was refused.
        ASSERT_TRUE(request) << c.url << ": " << request.error();
        EXPECT_EQ(request->scheme, c.scheme) << c.url;
        EXPECT_EQ(request->host, c.host) << c.url;
        EXPECT_EQ(request->port, c.port) << c.url;
        EXPECT_EQ(request->host_header, c.host_header) << c.url;
        EXPECT_EQ(request->target, c.target) << c.url;
        // Whatever the URL, the token is sent as a bearer credential with exactly one space after
        // the word.
        EXPECT_EQ(request->authorization, "Bearer tok");
    }
}

TEST(HandshakeRequest, FailsForUnusableUrlsAndTokensThatAreNoHeaderValue) {
    for (const std::string url :
         {"example.com/ws", "127.0.0.1:8080/ws", "localhost:8080/ws", "wss:///ws", "/ws", "ws://exa mple.com/ws"}) {
        EXPECT_FALSE(build_handshake_request(url, "tok")) << url;
    }
    for (const std::string& token : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"),
                                     std::string("a\0b", 3), std::string("\x1f")}) {
        auto request = build_handshake_request("wss://h.example/ws", token);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), "invalid auth header value");
    }
    // Tab and bytes above 127 are allowed in a header value.
    EXPECT_TRUE(build_handshake_request("wss://h.example/ws", "a\tb"));
    // These two bytes are both above 127 and must pass unchanged as part of the header value.
    EXPECT_TRUE(build_handshake_request("wss://h.example/ws", "t\xc3\xa9"));
}

// Messages are compared byte for byte. There is no whitespace, and keys are sorted at every level,
// so payload precedes type and blob_key precedes blob_size and content_type. Non-ASCII stays raw,
// quotes and newlines are escaped, and "/" is not. The last check shows that sync_message_to_json
// reorders a payload that was built with text_content first.
TEST(Messages, AreCompactWithKeysInAscendingOrder) {
    EXPECT_EQ(ping_message(), R"({"type":"ping"})");
    EXPECT_EQ(text_push_message("héllo \"q\"\n/"),
              R"({"payload":{"content_type":"text","text_content":"héllo \"q\"\n/"},"type":"clipboard.push"})");
    EXPECT_EQ(image_push_message("blob_1", 12345),
              R"({"payload":{"blob_key":"blob_1","blob_size":12345,"content_type":"image"},"type":"clipboard.push"})");
    json::Value payload = {{"text_content", "x"}, {"content_type", "text"}};
    EXPECT_EQ(sync_message_to_json({"clipboard.push", payload}),
              R"({"payload":{"content_type":"text","text_content":"x"},"type":"clipboard.push"})");
}

// log_preview keeps at most 120 bytes and never ends inside a UTF-8 character. It backs up to the
// last boundary at or before the limit instead of dropping the whole text.
TEST(LogPreview, CutsAtTheLastCharacterBoundaryAtOrBeforeTheLimit) {
    const std::string ascii120(120, 'a');
    EXPECT_EQ(log_preview(ascii120), ascii120);
    // 122 ASCII bytes come back as exactly 120, so the limit itself is inclusive.
    EXPECT_EQ(log_preview(ascii120 + "bc"), ascii120);
    EXPECT_EQ(log_preview("short é"), "short é");
    // "é" takes bytes 119 and 120: the preview stops before it.
    const std::string before(119, 'a');
    EXPECT_EQ(log_preview(before + "é" + "zz"), before);
    // A four-byte character over the limit in each of its positions.
    for (std::size_t lead = 117; lead <= 120; ++lead) {
        const std::string head(lead, 'a');
        const std::string text = head + "\xF0\x9F\x98\x80" + "tail";
        // For each lead from 117 to 120, lead + 4 is 121 or more, so every row expects head alone.
        // For example, with lead 117 the emoji would occupy bytes 118 to 121, one past the limit.
        EXPECT_EQ(log_preview(text), lead + 4 <= 120 ? head + "\xF0\x9F\x98\x80" : head) << lead;
    }
}

// parse_refresh_resp accepts the token as a device_token field or as the sole element of a
// one-element array. Extra fields and trailing whitespace are tolerated. The failure table pins
// the wording for each wrong shape. Duplicate fields, content after the value and empty input must
// fail with any message.
TEST(RefreshResp, ReadsAnObjectOrASingleElementArray) {
    struct Good {
        std::string body;
        std::string token;
    };
    for (const Good& c : std::vector<Good>{
             {R"({"device_token":"new"})", "new"},
             {R"({"expires_in":3600,"device_token":"new","extra":{"a":[1]}})", "new"},
             {R"(["new"])", "new"},
             {"{\"device_token\":\"new\"} \t\r\n", "new"},
         }) {
        auto read = backend::parse_refresh_resp(c.body);
        ASSERT_TRUE(read) << c.body << ": " << read.error();
        EXPECT_EQ(read->device_token, c.token);
    }
    struct Bad {
        std::string body;
        std::string error_part;  // empty: any error
    };
    for (const Bad& c : std::vector<Bad>{
             {R"({})", "missing field `device_token`"},
             {R"({"device_token":null})", "expected a string"},
             {R"({"device_token":7})", "expected a string"},
             {R"([])", "invalid length 0, expected struct RefreshResp with 1 element"},
             {R"(["a","b"])", "invalid length 2, expected struct RefreshResp with 1 element"},
             {R"([1])", "expected a string"},
             {R"("new")", "expected struct RefreshResp"},
             {R"(42)", "expected struct RefreshResp"},
             {R"(null)", "expected struct RefreshResp"},
             {R"({"device_token":"a","device_token":"b"})", ""},
             {R"({"device_token":"a"} x)", ""},
             {R"({"device_token":"a"}{})", ""},
             {"", ""},
         }) {
        auto read = backend::parse_refresh_resp(c.body);
        ASSERT_FALSE(read) << c.body;
        // An empty error_part matches any error, because find("") returns 0 for every string.
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.body << ": " << read.error();
    }
}

// handle_incoming with everything but the network real.
class HandleIncoming : public ::testing::Test {
protected:
    // The fake clipboard, the recording sink and the runtime are wired into the app before each
    // test. A loopback server URL is stored in shared state, so code that reads it finds a
    // well-formed address.
    HandleIncoming() {
        app->runtime = runtime.get();
        app->events = events;
        app->clipboard = clipboard;
        state->with_state([](state::AppState& s) { s.server_url = "http://127.0.0.1:9"; });
    }

    std::optional<std::string> clipboard_text() { return clipboard::get_clipboard_text(*clipboard); }
    // Each accessor returns a copy taken inside with_state, so the assertions compare values
    // without holding the state.
    std::deque<state::ClipItem> history() {
        return state->with_state([](state::AppState& s) { return s.recent_history; });
    }
    std::optional<std::string> last_remote_text() {
        return state->with_state([](state::AppState& s) { return s.last_remote_text; });
    }
    // The key is derived outside the state callback and only stored inside it. The encryption
    // tests rely on the same passphrase giving a key that opens what encrypt_text sealed.
    void set_key(std::string_view passphrase) {
        const auto key = derive_key(passphrase);
        state->with_state([&](state::AppState& s) { s.sync_key = key; });
    }
    // Every message built here has the id "it_1" and the text type. json::dump escapes the text,
    // so quotes, brackets and NUL bytes can travel inside it.
    static std::string clipboard_new(const std::string& text_content) {
        json::Value message = {{"type", "clipboard.new"},
                               {"payload", {{"id", "it_1"}, {"content_type", "text"}, {"text_content", text_content}}}};
        return json::dump(message);
    }

    std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
    std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
    // runtime is declared before app, so it is destroyed after app, which was given only its raw
    // pointer.
    std::shared_ptr<framework::Runtime> runtime = std::make_shared<framework::Runtime>(1);
    framework::AppHandle app = std::make_shared<framework::App>();
    state::StateHandle state = state::make_state();
};

TEST_F(HandleIncoming, IgnoresWhatIsNotAUsableMessage) {
    ASSERT_TRUE(clipboard::set_clipboard_text(*clipboard, "before"));
    // The counter is read after the setup write, so only writes made by handle_incoming would
    // change it.
    const int writes = clipboard->writes();
    // Dropped silently here: input that is not JSON, not an object, or lacks a string type;
    // unknown types; and clipboard.new with no payload, no string id, a string payload, or an
    // array of five where the array form below has six.
    for (const std::string text : {
             "not json",
             "",
             "[1,2]",
             R"(["clipboard.new"])",
             R"("clipboard.new")",
             R"({"payload":{"id":"x","content_type":"text","text_content":"t"}})",
             R"({"type":5})",
             R"({"type":null})",
             R"({"type":"clipboard.updated","payload":{}})",
             R"({"type":"pong"})",
             R"({"type":"clipboard.new"})",
             R"({"type":"clipboard.new","payload":{"content_type":"text","text_content":"no id"}})",
             R"({"type":"clipboard.new","payload":{"id":1,"content_type":"text"}})",
             R"({"type":"clipboard.new","payload":["only","five","a","b","c"]})",
             R"({"type":"clipboard.new","payload":"text"})",
         }) {
        handle_incoming(app, state, text);
        EXPECT_TRUE(events->events().empty()) << text;
    }
    EXPECT_TRUE(history().empty());
    // The write counter proves that nothing was written at all, which the unchanged text alone
    // could not show.
    EXPECT_EQ(clipboard->writes(), writes);
    EXPECT_EQ(clipboard_text(), "before");
}

// The envelope before the NUL is complete, so rejecting this depends on the whole length being
// checked. The clipboard stays empty because this test never wrote to it.
TEST_F(HandleIncoming, AMessageWithANulByteIsNotJson) {
    // nlohmann's lexer ends its input at a NUL: what comes before would pass.
    const std::string text = clipboard_new("held back") + std::string("\0 trailing", 10);
    handle_incoming(app, state, text);
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(clipboard_text(), std::nullopt);
}

// Depth is checked by a scan before parsing. The brace bomb after a valid envelope start shows
// that braces count as well as brackets.
TEST_F(HandleIncoming, NestingBeyondAnyMessageIsIgnoredBeforeParsingAndBracketsInStringsDoNotCount) {
    // Just under Beast's default message limit, as a hostile service could
    // send it. Parsed into a tree, it takes seconds and a gigabyte.
    const std::string bomb(16 * 1024 * 1024 - 16, '[');
    // Inside the envelope object (one level), a member nesting `levels` deep
    // beside a usable payload.
    const auto with_member_nesting = [](std::size_t levels, const std::string& text) {
        return R"({"type":"clipboard.new","x":)" + std::string(levels, '[') + std::string(levels, ']') +
               R"(,"payload":{"id":"d","content_type":"text","text_content":")" + text + "\"}}";
    };
    // A backslash, a quote and brackets inside the text: escapes are followed.
    const std::string bracket_text = bomb.substr(0, 100000) + "\\\"[{";
    struct Case {
        std::string label;
        std::string text;
        std::optional<std::string> clipboard;  // what the message writes, if it is handled
    };
    // The envelope object adds one level. So MAX_MESSAGE_NESTING - 1 inner levels make exactly
    // MAX_MESSAGE_NESTING in total and are handled, while MAX_MESSAGE_NESTING inner levels make
    // one more and are dropped.
    const std::vector<Case> cases = {
        {"16 MiB of [", bomb, std::nullopt},
        {"16 MiB of { after an envelope", R"({"type":"clipboard.new","x":)" + std::string(bomb.size(), '{'),
         std::nullopt},
        {"one level too deep", with_member_nesting(MAX_MESSAGE_NESTING, "deep"), std::nullopt},
        {"exactly at the limit", with_member_nesting(MAX_MESSAGE_NESTING - 1, "at the limit"), "at the limit"},
        {"brackets inside a string", clipboard_new(bracket_text), bracket_text},
    };
    for (const auto& c : cases) {
        events->clear();
        ASSERT_TRUE(clipboard::set_clipboard_text(*clipboard, "before"));
        handle_incoming(app, state, c.text);
        EXPECT_EQ(clipboard_text(), c.clipboard.value_or("before")) << c.label;
        EXPECT_EQ(events->count("sync://item"), c.clipboard ? 1u : 0u) << c.label;
    }
}

// The written text is also recorded as last_remote_text. The history item holds the id, the type
// and the text, with its other three fields empty. The single event carries the same text_content.
TEST_F(HandleIncoming, PlainTextGoesToTheClipboardWithTheEchoMarkerFirst) {
    handle_incoming(app, state, clipboard_new("héllo"));
    EXPECT_EQ(clipboard_text(), "héllo");
    EXPECT_EQ(last_remote_text(), "héllo");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0], (state::ClipItem{"it_1", "text", "héllo", {}, {}, {}}));
    ASSERT_EQ(events->names(), std::vector<std::string>{"sync://item"});
    EXPECT_EQ(events->events()[0].value()["text_content"], "héllo");
}

// The clipboard and last_remote_text get only the bytes before the first NUL, so "\0" alone writes
// an empty string. History is cleared each round so that the size check sees just this item.
TEST_F(HandleIncoming, ATextWithAZeroCharacterReachesTheClipboardUpToItWithAMarkerOfWhatWasWritten) {
    struct Case {
        std::string text, written;
    };
    const std::vector<Case> cases = {
        {std::string("cut\0away", 8), "cut"},
        {std::string("\0", 1), ""},
        {std::string("two\0\0zeros\0", 12), "two"},
    };
    for (const auto& c : cases) {
        state->with_state([](state::AppState& s) { s.recent_history.clear(); });
        handle_incoming(app, state, clipboard_new(c.text));
        EXPECT_EQ(clipboard_text(), c.written) << c.written;
        EXPECT_EQ(last_remote_text(), c.written) << c.written;
        ASSERT_EQ(history().size(), 1u);
        EXPECT_EQ(history()[0].text_content, c.text) << "the item keeps what was sent";
    }
}

TEST_F(HandleIncoming, ItemAsArrayWithRepeatedKeysInTheEnvelopeTakesTheLastValue) {
    handle_incoming(
        app, state,
        R"({"type":"x","payload":["it_2","text","from array",null,"pv","2026-01-01"],"type":"clipboard.new"})");
    EXPECT_EQ(clipboard_text(), "from array");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0], (state::ClipItem{"it_2", "text", "from array", {}, "pv", "2026-01-01"}));
}

// With the matching key, the plaintext reaches the clipboard, last_remote_text and history, and no
// mismatch event is raised.
TEST_F(HandleIncoming, EncryptedTextIsDecryptedWithTheMatchingKey) {
    set_key("correct horse");
    auto sealed = encrypt_text(derive_key("correct horse"), "secret ✓");
    ASSERT_TRUE(sealed);
    handle_incoming(app, state, clipboard_new(*sealed));
    EXPECT_EQ(clipboard_text(), "secret ✓");
    EXPECT_EQ(last_remote_text(), "secret ✓");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].text_content, "secret ✓");
    EXPECT_EQ(events->names(), std::vector<std::string>{"sync://item"});
}

TEST_F(HandleIncoming, UndecryptableTextBecomesThePlaceholderAndLeavesTheClipboard) {
    ASSERT_TRUE(clipboard::set_clipboard_text(*clipboard, "mine"));
    auto sealed = encrypt_text(derive_key("other passphrase"), "secret");
    ASSERT_TRUE(sealed);
    struct Case {
        std::string label;
        std::optional<std::string> passphrase;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no key", std::nullopt, *sealed},
        {"wrong key", "correct horse", *sealed},
        {"prefix alone", "correct horse", "bkv1."},
        {"prefix alone, no key", std::nullopt, "bkv1."},
        {"damaged", "other passphrase", sealed->substr(0, sealed->size() - 2)},
    };
    for (const auto& c : cases) {
        // The key and history are reset so that each case starts with no key and an empty list.
        state->with_state([](state::AppState& s) {
            s.sync_key.reset();
            s.recent_history.clear();
        });
        if (c.passphrase) set_key(*c.passphrase);
        events->clear();
        handle_incoming(app, state, clipboard_new(c.text));
        EXPECT_EQ(events->names(), (std::vector<std::string>{"sync://e2e-mismatch", "sync://item"})) << c.label;
        EXPECT_EQ(events->events()[0].payload, "null") << c.label;
        ASSERT_EQ(history().size(), 1u) << c.label;
        EXPECT_EQ(history()[0].text_content, std::string(E2E_PLACEHOLDER)) << c.label;
        EXPECT_EQ(clipboard_text(), "mine") << c.label;
        EXPECT_FALSE(last_remote_text()) << c.label;
    }
}

TEST_F(HandleIncoming, TextsThatOnlyLookEncryptedArePlain) {
    // Only text that begins with exactly lowercase "bkv1." is treated as sealed. Uppercase,
    // another digit, a missing dot or a leading space make the text plain, and it is written as
    // is.
    for (const std::string text : {"BKV1.abc.def", "bkv2.abc.def", "bkv1", " bkv1.x"}) {
        handle_incoming(app, state, clipboard_new(text));
        EXPECT_EQ(clipboard_text(), text);
    }
    EXPECT_EQ(events->count("sync://e2e-mismatch"), 0u);
}

// File items, and text items without text_content, are recorded and announced but never written.
// History is newest first, so the last message sits at index 0 and the first at index 2.
TEST_F(HandleIncoming, OtherItemsAreRecordedWithoutTouchingTheClipboard) {
    ASSERT_TRUE(clipboard::set_clipboard_text(*clipboard, "mine"));
    for (const std::string payload : {
             R"({"id":"f1","content_type":"file","text_content":"x"})",
             R"({"id":"t1","content_type":"text"})",
             R"({"id":"i1","content_type":"image","preview":"p"})",
         }) {
        handle_incoming(app, state, R"({"type":"clipboard.new","payload":)" + payload + "}");
    }
    EXPECT_EQ(events->names(), (std::vector<std::string>{"sync://item", "sync://item", "sync://item"}));
    ASSERT_EQ(history().size(), 3u);
    EXPECT_EQ(history()[0].id, "i1");
    EXPECT_EQ(history()[2], (state::ClipItem{"f1", "file", "x", {}, {}, {}}));
    EXPECT_EQ(clipboard_text(), "mine");
    EXPECT_FALSE(last_remote_text());
}

// An image item with a blob_key yields neither an event nor history when no device token is set.
// This differs from the image without a blob_key above, which was recorded.
TEST_F(HandleIncoming, ImageItemWithoutDeviceTokenProducesNothing) {
    handle_incoming(app, state,
                    R"({"type":"clipboard.new","payload":{"id":"i1","content_type":"image","blob_key":"b1"}})");
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE(history().empty());
}

// The reason is taken only from a payload object whose reason is a string, and key order does not
// matter. In every other shape, "rejected" is sent instead. Neither kind of message touches
// history.
TEST_F(HandleIncoming, SyncRejectedCarriesItsReasonOrRejected) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {R"({"type":"sync.rejected","payload":{"reason":"text_too_large"}})", "text_too_large"},
        {R"({"payload":{"reason":"quota","other":1},"type":"sync.rejected"})", "quota"},
        {R"({"type":"sync.rejected"})", "rejected"},
        {R"({"type":"sync.rejected","payload":{"reason":413}})", "rejected"},
        {R"({"type":"sync.rejected","payload":{"reason":null}})", "rejected"},
        {R"({"type":"sync.rejected","payload":{}})", "rejected"},
        {R"({"type":"sync.rejected","payload":"quota"})", "rejected"},
    };
    for (const auto& c : cases) {
        events->clear();
        handle_incoming(app, state, c.text);
        ASSERT_EQ(events->names(), std::vector<std::string>{"sync://rejected"}) << c.text;
        EXPECT_EQ(events->events()[0].payload, R"({"reason":")" + c.reason + "\"}") << c.text;
    }
    EXPECT_TRUE(history().empty());
}

}  // namespace
}  // namespace quillane::sync

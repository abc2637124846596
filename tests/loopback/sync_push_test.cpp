// Pushes, the recent history, session control events and the image download,
// against the reference service on loopback.
#include <gtest/gtest.h>

#include "core/clipboard.hpp"
#include "core/http_client.hpp"
#include "core/image_codec.hpp"
#include "reference_service.hpp"
#include "sync/blob_api.hpp"
#include "sync/control.hpp"
#include "sync/crypto.hpp"
#include "sync/download.hpp"
#include "sync/push.hpp"
#include "sync/watcher.hpp"
#include "sync_test_client.hpp"
#include "test_app.hpp"

namespace quillane::sync {
namespace {

using quillane::testing::ReferenceService;
using Format = platform::ClipboardFormat;

// Builds a w by h image row by row, four bytes per pixel, with values derived from the coordinates
// so that different sizes give different pixels. For example, gradient(3, 2) holds 24 bytes.
clipboard::ClipboardImage gradient(std::uint32_t w, std::uint32_t h) {
    clipboard::ClipboardImage img{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            img.bytes.insert(img.bytes.end(), {std::uint8_t(x * 7), std::uint8_t(y * 13), std::uint8_t(x + y),
                                               std::uint8_t(128 + x % 100)});
    return img;
}

std::string png_of(const clipboard::ClipboardImage& img) {
    // The result is dereferenced without a check, so the test relies on encoding succeeding.
    auto png = clipboard::encode_png(img);
    return {png->begin(), png->end()};
}

// Each test gets a fresh account and device token on the reference service, state pointing at it,
// and an outgoing queue whose receiver shows what would be sent.
class SyncPush : public ::testing::Test {
protected:
    void SetUp() override {
        account = *service.create_account("a@example.com", "password-1");
        token = *service.create_device_token(account);
        state->with_state([&](state::AppState& s) {
            s.server_url = service.base_url();
            s.device_token = token;
        });
    }
    // Copies the recent history out under with_state so tests compare a snapshot.
    std::vector<state::ClipItem> history() {
        return state->with_state([](state::AppState& s) {
            return std::vector<state::ClipItem>(s.recent_history.begin(), s.recent_history.end());
        });
    }

    ReferenceService service;
    std::string account, token;
    quillane::testing::TestApp t;
    state::StateHandle state = state::make_state();
    framework::OutgoingQueue queue = framework::outgoing_queue(t.runtime->executor());
};

// Keys are sorted at every level, non-ASCII bytes stay unescaped, and the newline and quote are
// escaped. The image push carries the blob key and its size.
TEST(PushMessages, ExactWireForms) {
    EXPECT_EQ(
        text_push_message("h\xC3\xA9\n\""),
        "{\"payload\":{\"content_type\":\"text\",\"text_content\":\"h\xC3\xA9\\n\\\"\"},\"type\":\"clipboard.push\"}");
    EXPECT_EQ(image_push_message("k1", 1234),
              R"({"payload":{"blob_key":"k1","blob_size":1234,"content_type":"image"},"type":"clipboard.push"})");
}

// The id has the form local-<ms>-<counter>. The counter rises by one per call, and the middle part
// is a millisecond value above 1.7e12.
TEST(LocalItemId, FormAndCounter) {
    const std::string a = local_item_id(), b = local_item_id();
    ASSERT_EQ(a.rfind("local-", 0), 0u);
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(counter(b), counter(a) + 1);
    // Offset 6 skips the "local-" prefix; the length stops just before the last dash.
    const auto ms = std::stoll(a.substr(6, a.rfind('-') - 6));
    EXPECT_GT(ms, 1'700'000'000'000LL);
}

TEST_F(SyncPush, TextIsQueuedRecordedAndAnnouncedInOrder) {
    push_text(*t.app, *state, queue.sender, std::nullopt, "hello");
    EXPECT_EQ(queue.receiver.try_receive(), text_push_message("hello"));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].text_content, "hello");
    EXPECT_EQ(history()[0].content_type, "text");
    EXPECT_EQ(t.events->names(), (std::vector<std::string>{"sync://item", "sync://pushed"}));
    EXPECT_EQ(t.events->events()[1].payload, "null");
    EXPECT_EQ(t.events->events()[0].value()["text_content"], "hello");
}

// With a key, only the queued text is encrypted; the history and the event keep the plaintext.
TEST_F(SyncPush, WithAKeyTheWireCarriesCiphertextAndTheHistoryPlaintext) {
    const auto key = derive_key("pass phrase");
    push_text(*t.app, *state, queue.sender, key, "secret");
    auto message = json::parse_text(*queue.receiver.try_receive());
    const std::string sent = (*message)["payload"]["text_content"];
    ASSERT_TRUE(is_encrypted_text(sent));
    EXPECT_EQ(decrypt_text(key, sent), "secret");
    EXPECT_EQ(history()[0].text_content, "secret");
    EXPECT_EQ(t.events->events()[0].value()["text_content"], "secret");
}

TEST_F(SyncPush, ClosedQueueIsNeitherRecordedNorAnnounced) {
    auto [sender, receiver] = framework::outgoing_queue(t.runtime->executor());
    { auto gone = std::move(receiver); }
    // With the queue closed, the push stops before recording anything: no history item and not
    // even an attempted event.
    push_text(*t.app, *state, sender, std::nullopt, "lost");
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(t.events->attempts(), 0u);
}

// After 51 pushes, RECENT_HISTORY_CAP items remain, newest first: t50 at the front and t1 at the
// back, so t0 was dropped.
TEST_F(SyncPush, HistoryKeepsTheFiftyNewest) {
    for (int i = 0; i < 51; ++i) push_text(*t.app, *state, queue.sender, std::nullopt, "t" + std::to_string(i));
    const auto items = history();
    ASSERT_EQ(items.size(), state::RECENT_HISTORY_CAP);
    EXPECT_EQ(items.front().text_content, "t50");
    EXPECT_EQ(items.back().text_content, "t1");
}

// An image push uploads first, with filename image.png and the raw PNG as the body. The message is
// queued only after the service returns a blob key, and blob_size is the PNG's byte count.
TEST_F(SyncPush, ImageIsUploadedThenQueued) {
    const std::string png = png_of(gradient(3, 2));
    t.run(push_image(png, t.app, state, queue.sender, service.base_url(), token));
    const auto uploads = service.requests_to("/api/v1/clipboard/upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].target, "/api/v1/clipboard/upload?filename=image.png");
    EXPECT_EQ(uploads[0].body, png);

    auto message = json::parse_text(*queue.receiver.try_receive());
    ASSERT_TRUE(message);
    const std::string blob_key = (*message)["payload"]["blob_key"];
    EXPECT_EQ((*message)["payload"]["blob_size"], png.size());
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].blob_key, blob_key);
    // An image item has no text content.
    EXPECT_FALSE(history()[0].text_content);
    EXPECT_EQ(t.events->names(), (std::vector<std::string>{"sync://item", "sync://pushed"}));
}

// Only a 200 reply holding a blob key leads to a push: an object with blob_key (extra keys
// allowed) or a one-element array. An error status, a wrong key, non-JSON or two elements push
// nothing.
TEST_F(SyncPush, UploadRepliesThatAreNotABlobKeyPushNothing) {
    struct Case {
        unsigned status;
        std::string body;
        bool pushed;
    };
    const Case cases[] = {
        {413, "too big", false},  {200, R"({"key":"x"})", false},
        {200, "not json", false}, {200, R"({"blob_key":"k","other":1})", true},
        {200, R"(["k"])", true},  {200, R"(["k","l"])", false},
    };
    for (const auto& c : cases) {
        service.force_status("/api/v1/clipboard/upload", c.status, c.body);
        // Events are cleared per case so the count covers only that push. A pushed case's message
        // is read at once, so the queue starts each case empty.
        t.events->clear();
        t.run(push_image(png_of(gradient(1, 1)), t.app, state, queue.sender, service.base_url(), token));
        EXPECT_EQ(queue.receiver.try_receive().has_value(), c.pushed) << c.body;
        EXPECT_EQ(t.events->count("sync://pushed"), c.pushed ? 1u : 0u) << c.body;
    }
}

// Aborting the watcher turn while its upload waits must end it silently: no log line, no queued
// message, no history item and no attempted event.
TEST_F(SyncPush, AnUploadCutOffByTheWatchersAbortIsAbandonedWithoutLogRecordOrEvent) {
    auto& logs = quillane::testing::SyncLogCapture::instance();
    logs.clear();
    service.set_stall_http(true);
    WatcherSettings settings;
    settings.ping_every = 0;
    // The baseline is taken before the image is set, so the turn sees that image as new.
    WatcherMemory memory = watcher_baseline(*t.clipboard);
    ASSERT_TRUE(clipboard::set_clipboard_image(*t.clipboard, gradient(5, 4)));
    // The turn uploads the new image and waits for the stalled reply.
    framework::TaskHandle turn = t.runtime->spawn("watcher_task", [&]() -> boost::asio::awaitable<void> {
        co_await watcher_turn(t.app, state, queue.sender, memory, settings);
    });
    // Waits until the upload has reached the service, so the abort falls inside the request.
    ASSERT_TRUE(service.wait_for_requests("/api/v1/clipboard/upload", 1));
    turn.abort();
    ASSERT_TRUE(quillane::testing::eventually([&] { return turn.finished(); }));

    // The streamed message is evaluated only when the check fails, so front() is reached only when
    // there are lines.
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front().text;
    EXPECT_FALSE(queue.receiver.try_receive());
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(t.events->attempts(), 0u);
    // Undoes the stall before the fixture is torn down.
    service.set_stall_http(false);
}

TEST_F(SyncPush, UploadErrorTextCarriesStatusAndBody) {
    service.force_status("/api/v1/clipboard/upload", 413, "too big");
    // upload_blob's error text carries both the status text and the body.
    auto key = t.run(backend::upload_blob(service.base_url(), token, "png"));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "blob upload failed (413 Payload Too Large): too big");
}

// A download writes both the PNG and DIB v5 formats, and reading back gives the original pixels.
// The hash stored in state must equal the pixel digest of what is read back from the clipboard.
TEST_F(SyncPush, DownloadWritesBothFormatsAndTheEchoDigestMatchesWhatTheWatcherReads) {
    const auto image = gradient(17, 9);
    const std::string item_id = *service.publish_image(account, png_of(image));
    // Field order is id, content type, text, blob key, preview, created at.
    const state::ClipItem item{item_id, "image", {}, "blob", {}, {}};
    t.run(download_image(t.app, item, service.base_url(), token, item_id, state));

    EXPECT_TRUE(t.clipboard->data(Format::png));
    EXPECT_TRUE(t.clipboard->data(Format::dib_v5));
    auto read_back = clipboard::get_clipboard_image(*t.clipboard);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, image);  // the service re-encoded the PNG; the pixels are the same
    const auto marker = state->with_state([](state::AppState& s) { return s.last_remote_image_hash; });
    EXPECT_EQ(marker, clipboard::pixel_digest(*read_back));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0], item);
    EXPECT_EQ(t.events->names(), std::vector<std::string>{"sync://item"});
}

// A second image that arrives while the first is still being written waits
// for its turn instead of adding its pixels to the first's; then it is
// written too. (Without turns it would meet the clipboard still open for the
// first and be lost.)
TEST_F(SyncPush, ReceivedImagesAreDecodedAndWrittenOneAtATime) {
    // The sizes are swapped so the second image can be told from the first.
    const auto first = gradient(23, 11), second = gradient(11, 23);
    const std::string first_id = *service.publish_image(account, png_of(first));
    const std::string second_id = *service.publish_image(account, png_of(second));
    // Holding writes keeps the first download inside its clipboard write while the second one
    // arrives.
    t.clipboard->hold_writes();
    // The guard releases held writes on every exit from the test.
    struct Release {
        fakes::FakeClipboard& clipboard;
        ~Release() { clipboard.release_writes(); }  // also when an assertion fails first
    } release{*t.clipboard};
    spawn_download(t.app, {first_id, "image", {}, "blob", {}, {}}, service.base_url(), token, state);
    ASSERT_TRUE(quillane::testing::eventually([&] { return t.clipboard->writes_waiting() == 1; }));
    spawn_download(t.app, {second_id, "image", {}, "blob", {}, {}}, service.base_url(), token, state);
    // The second image waits before decoding rather than in a second write: one decode waits while
    // there is still one waiting write.
    ASSERT_TRUE(quillane::testing::eventually([&] { return testing::image_decodes_waiting() == 1; }));
    EXPECT_EQ(t.clipboard->writes_waiting(), 1);
    t.clipboard->release_writes();

    ASSERT_TRUE(quillane::testing::eventually([&] { return history().size() == 2; }));
    EXPECT_EQ(testing::image_decodes_waiting(), 0);
    EXPECT_EQ(t.clipboard->writes(), 2);
    // The clipboard ends with the second image, and the history lists that item first.
    EXPECT_EQ(clipboard::get_clipboard_image(*t.clipboard), second);
    EXPECT_EQ(history()[0].id, second_id);
}

// A 404, a non-image body and a truncated PNG each leave the clipboard's text and set no hash, yet
// every call still records its item with an event: three of each.
TEST_F(SyncPush, FailedOrUndecodableDownloadsLeaveTheClipboardAndStillRecord) {
    struct Case {
        unsigned status;
        std::string body;
    };
    const Case cases[] = {{404, ""}, {200, "GIF89a not an image"}, {200, std::string("\x89PNG\r\n\x1a\n broken", 16)}};
    // Seeds UTF-16 text "hi" with a terminator. writes() later stays 0, so put is not counted as a
    // write.
    t.clipboard->put(Format::unicode_text, {'h', 0, 'i', 0, 0, 0});
    for (const auto& c : cases) {
        service.force_status("/api/v1/clipboard/x1/blob", c.status, c.body);
        t.run(download_image(t.app, {"x1", "image", {}, "k", {}, {}}, service.base_url(), token, "x1", state));
    }
    EXPECT_EQ(t.clipboard->writes(), 0);
    EXPECT_EQ(clipboard::get_clipboard_text(*t.clipboard), "hi");
    EXPECT_FALSE(state->with_state([](state::AppState& s) { return s.last_remote_image_hash.has_value(); }));
    EXPECT_EQ(history().size(), 3u);
    EXPECT_EQ(t.events->count("sync://item"), 3u);
}

// A body of exactly max_blob_bytes is read whole, prefix included. One byte more without an
// announced length is cut off as too large, and an announced TiB is refused.
TEST_F(SyncPush, ABlobOverTheImageFileLimitIsRefusedAsItArrives) {
    const std::string path = "/api/v1/clipboard/x1/blob";
    const std::string png = png_of(gradient(4, 4));
    struct Case {
        std::uint64_t bytes;
        bool announce_length;
        bool read;
    };
    const Case cases[] = {{backend::max_blob_bytes, false, true},
                          {backend::max_blob_bytes + 1, false, false},
                          {std::uint64_t{1} << 40, true, false}};
    for (const auto& c : cases) {
        // Labels any failure with the case's size.
        SCOPED_TRACE(c.bytes);
        service.force_generated_body(path, {.prefix = png,
                                            .unit = std::string(1, '\0'),
                                            .bytes = c.bytes,
                                            .announce_length = c.announce_length,
                                            .content_type = "image/png"});
        const auto got = t.run(backend::download_blob(service.base_url(), token, "x1"));
        if (c.read) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got->size(), c.bytes);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), http::error_text::too_large);
        }
    }
}

TEST_F(SyncPush, DownloadPutsTheIdIntoThePathAsOneSegment) {
    (void)t.run(backend::download_blob(service.base_url(), token, "../x?y#z"));
    // The slash, question mark and hash in the id are percent-encoded into one segment.
    ASSERT_TRUE(service.wait_for_requests("/api/v1/clipboard/..%2Fx%3Fy%23z/blob", 1, std::chrono::seconds(2)));
}

// emit_status reports connected from its argument rather than from the state's flag, and
// has_passphrase false when none is set. emit_reason escapes the quotes in the reason.
TEST(SessionControl, StatusAndReasonPayloads) {
    quillane::testing::TestApp t;
    auto state = state::make_state();
    state->with_state([](state::AppState& s) {
        s.server_url = "https://s";
        s.device_token = "tok";
        s.connected = false;  // emit_status reports the flag it is given
        s.autostart = true;
    });
    emit_status(*t.app, *state, true);
    EXPECT_EQ(
        t.events->events()[0].payload,
        R"({"paired":true,"connected":true,"server_url":"https://s","has_passphrase":false,"manual_sync":false,"autostart":true})");
    ASSERT_TRUE(emit_reason(*t.app, event::rejected, "too \"big\""));
    EXPECT_EQ(t.events->events()[1].payload, R"({"reason":"too \"big\""})");
}

// Without a token, start_sync only increments the generation: two calls on a fresh state give 2,
// and no event is attempted.
TEST(SessionControl, StartWithoutTokenOnlyBumpsTheGeneration) {
    quillane::testing::TestApp t;
    auto state = state::make_state();
    start_sync(t.app, state);
    start_sync(t.app, state);
    EXPECT_EQ(current_generation(*state), 2u);
    EXPECT_EQ(t.events->attempts(), 0u);
}

}  // namespace
}  // namespace quillane::sync

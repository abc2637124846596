// The server history, AI transforms and custom prompts, against the reference
// service on loopback.
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "commands/backend_calls.hpp"
#include "commands/dispatcher.hpp"
#include "commands/service_command_steps.hpp"
#include "core/http_client.hpp"
#include "service_commands_fixture.hpp"

namespace quillane::commands::test {
namespace {

// Collects just the ids, in item order, so a test can compare the order of a history without
// comparing every field.
std::vector<std::string> ids_of(const std::vector<state::ClipItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

// Sets only the id, the "text" content type and the text; the three later optional fields (blob
// key, preview, created at) stay empty.
state::ClipItem text_item(std::string id, std::string text) {
    return state::ClipItem{std::move(id), "text", std::move(text), std::nullopt, std::nullopt, std::nullopt};
}

// ---- fetch_history ------------------------------------------------------------

constexpr std::string_view history_path = "/api/v1/clipboard/history";

// Each test starts paired and with one local item "old" in the recent history. Any successful
// fetch, even an empty one, removes that item, so its presence shows that a call left the history
// alone.
class FetchHistory : public ServiceCommandsTest {
protected:
    void SetUp() override {
        ServiceCommandsTest::SetUp();
        // The token is kept so tests can check the authorization header and that failures leave
        // this same token in state.
        token = pair_directly();
        state->with_state(
            [](state::AppState& s) { s.recent_history.push_back(text_item("old", "kept until replaced")); });
    }
    Result<std::vector<state::ClipItem>> fetch() { return run(fetch_history(state)); }
    // Passes only if exactly the seeded item remains.
    void expect_history_untouched() { EXPECT_EQ(ids_of(recent_history()), std::vector<std::string>{"old"}); }

    std::string token;
};

// With the device token cleared, fetch_history must fail before any request reaches the history
// path, and the seeded item must stay.
TEST_F(FetchHistory, WithoutATokenNothingIsAsked) {
    state->with_state([](state::AppState& s) { s.device_token.reset(); });
    EXPECT_EQ(fetch().error(), "not paired");
    EXPECT_TRUE(service.requests_to(history_path).empty());
    expect_history_untouched();
}

// Items are published as one, two, three and must come back newest first (third, second, first),
// and that same list must become the recent history.
TEST_F(FetchHistory, TheServicesItemsReplaceTheRecentHistoryInTheirOrder) {
    const auto account = service.dev_account_id();
    const std::string first = *service.publish_text(account, "one");
    const std::string second = *service.publish_text(account, "two");
    const std::string third = *service.publish_text(account, "three");

    const auto items = fetch();
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(ids_of(*items), (std::vector<std::string>{third, second, first}));
    EXPECT_EQ((*items)[0].text_content, "three");
    EXPECT_EQ((*items)[0].content_type, "text");
    EXPECT_TRUE((*items)[0].created_at);
    EXPECT_EQ(recent_history(), *items);

    const auto request = only_request_to(history_path);
    EXPECT_EQ(request.method, "GET");
    // The query asks for limit=50, the same number the next test expects the stored history to be
    // cut to.
    EXPECT_EQ(request.target, "/api/v1/clipboard/history?limit=50");
    EXPECT_EQ(header(request, "authorization"), "Bearer " + token);
    EXPECT_TRUE(request.body.empty());
}

// The forced reply holds 60 items although 50 were asked for. The call returns all 60 but stores
// only the first HISTORY_LIMIT of them, which must equal the first 50 of the reply.
TEST_F(FetchHistory, MoreThanFiftyItemsAreAllRepliedAndTheFirstFiftyKept) {
    std::string body = R"({"items":[)";
    // Builds ids i0 to i59; the comma is left out before the first element so the array stays
    // valid JSON.
    for (int i = 0; i < 60; ++i) body += std::string(i ? "," : "") + R"({"id":"i)" + std::to_string(i) + R"("})";
    body += "]}";
    service.force_status(std::string(history_path), 200, body);

    const auto items = fetch();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 60u);
    const auto kept = recent_history();
    ASSERT_EQ(kept.size(), HISTORY_LIMIT);
    EXPECT_EQ(kept, std::vector<state::ClipItem>(items->begin(), items->begin() + 50));
}

// Elements without a string id are dropped: one with no id, the number 5, null, and one with a
// numeric id. Fields of the wrong type fall back: a numeric content_type becomes "text" and a
// boolean text_content becomes empty. Unknown keys such as total and device_id are ignored.
TEST_F(FetchHistory, ElementsAreReadLenientlyAndThoseWithoutAStringIdLeftOut) {
    service.force_status(std::string(history_path), 200,
                         R"({"total":3,"items":[{"id":"a"},{"text_content":"no id"},5,null,{"id":7},)"
                         R"({"id":"b","content_type":3,"text_content":"x","blob_key":null,"preview":"p",)"
                         R"("created_at":"2026-01-31T12:00:00.000Z","device_id":"d"},)"
                         R"({"id":"c","content_type":"image","blob_key":"k","text_content":false}]})");
    const auto items = fetch();
    ASSERT_TRUE(items);
    // Field order is id, content type, text, blob key, preview, created at; "a" is given the
    // "text" content type although the reply had none.
    const std::vector<state::ClipItem> expected = {
        {"a", "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"b", "text", "x", std::nullopt, "p", "2026-01-31T12:00:00.000Z"},
        {"c", "image", std::nullopt, "k", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(*items, expected);
    EXPECT_EQ(recent_history(), expected);
}

// The new account has published nothing, so the reply's list is empty, and the seeded item must
// still be replaced by that empty list.
TEST_F(FetchHistory, AnEmptyListEmptiesTheRecentHistory) {
    const auto items = fetch();  // the account has no items yet
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
    EXPECT_TRUE(recent_history().empty());
}

// A body whose items is not an array gives "missing items" and leaves the history. The cases are a
// top-level array, null, an object, a misspelt key, a bare string and a string that holds an
// array.
TEST_F(FetchHistory, NoArrayUnderItemsIsMissingItems) {
    for (const std::string body :
         {"[]", R"({"items":null})", R"({"items":{}})", R"({"item":[]})", R"("items")", R"({"items":"[]"})"}) {
        service.force_status(std::string(history_path), 200, body);
        EXPECT_EQ(fetch().error(), "missing items") << body;
    }
    expect_history_untouched();
}

// Every failure below must return its own error text while keeping the seeded history and the
// token in state. Even the 401 does not unpair the device.
TEST_F(FetchHistory, FailuresLeaveTheRecentHistoryAndThePairingAlone) {
    struct Case {
        std::function<void()> arrange;
        std::string expected;
    };
    // A non-JSON body and a body with a duplicated key both fail to decode. A 500 carries its
    // status even though its body is valid.
    const Case cases[] = {
        {[&] { service.force_status(std::string(history_path), 200, "<html>"); },
         std::string(http::error_text::decode)},
        {[&] { service.force_status(std::string(history_path), 200, R"({"items":[],"items":[]})"); },
         std::string(http::error_text::decode)},
        {[&] { service.force_status(std::string(history_path), 500, R"({"items":[]})"); },
         "history request failed (500 Internal Server Error)"},
        {[&] {
             // The forced reply is cleared first, so the real service answers and rejects the
             // revoked token with 401.
             service.clear_forced_status(std::string(history_path));
             service.revoke_token(token);
         },
         "history request failed (401 Unauthorized)"},
        // Hostile replies: a GiB of items without a length, one announced, a deep text within the size limit.
        {[&] {
             // A GiB of repeated items is sent without a content length, so the client must stop
             // it as too large while it streams in.
             service.force_generated_body(std::string(history_path), {.prefix = R"({"items":[)",
                                                                      .unit = R"({"id":"itm_1"},)",
                                                                      .bytes = std::uint64_t{1} << 30,
                                                                      .announce_length = false});
         },
         std::string(http::error_text::too_large)},
        {[&] {
             // This reply announces its length, and its filler is spaces; it must also end in
             // too_large.
             service.force_generated_body(std::string(history_path),
                                          {.prefix = R"({"items":[)", .unit = " ", .bytes = std::uint64_t{1} << 30});
         },
         std::string(http::error_text::too_large)},
        {[&] { service.force_generated_body(std::string(history_path), {.unit = "[", .bytes = 1u << 20}); },
         std::string(http::error_text::decode)},
        {[&] { service.set_stall_http(true); }, sending_error("/api/v1/clipboard/history?limit=50")},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(fetch().error(), c.expected);
        // Clearing after each case keeps one case's forced reply from reaching the next. The stall
        // is never undone here, so it must remain the last case.
        service.clear_forced_status(std::string(history_path));
    }
    expect_history_untouched();
    // The state still holds the original token, even though one case had the service revoke it.
    EXPECT_EQ(state_token(), token);
}

// ---- ai_transform -----------------------------------------------------------

constexpr std::string_view transform_path = "/api/v1/ai/transform";

// Each test starts paired, with a captured sink added to the backend logger so tests can check
// which failures write a warning.
class AiTransform : public ServiceCommandsTest {
protected:
    void SetUp() override {
        ServiceCommandsTest::SetUp();
        token = pair_directly();
        auto& logger = log::backend();
        // The level is lowered to warn only when it is stricter, so warnings reach the capture
        // without cutting off more detailed levels already enabled.
        if (logger.level() > spdlog::level::warn) logger.set_level(spdlog::level::warn);
        logger.sinks().push_back(captured);
    }
    void TearDown() override {
        auto& sinks = log::backend().sinks();
        // Removes this fixture's sink again so later tests do not write into a capture that is
        // about to be destroyed.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), captured), sinks.end());
        ServiceCommandsTest::TearDown();
    }
    // options defaults to absent; the next tests show that absent and an explicit JSON null
    // produce the same body.
    Result<std::string> transform(std::string action, std::string content,
                                  std::optional<json::Value> options = std::nullopt) {
        return run(ai_transform(state, std::move(action), std::move(content), std::move(options)));
    }

    std::string token;
    std::shared_ptr<CapturedLog> captured = std::make_shared<CapturedLog>();
};

// Without a token the error is "device not paired", which differs from the "not paired" given by
// the history and prompt commands.
TEST_F(AiTransform, WithoutATokenNothingIsSent) {
    state->with_state([](state::AppState& s) { s.device_token.reset(); });
    EXPECT_EQ(transform("text_fix", "x").error(), "device not paired");
    EXPECT_TRUE(service.requests_to(transform_path).empty());
}

TEST_F(AiTransform, TheBodyCarriesActionContentAndOptionsAsGiven) {
    // The content has leading and trailing spaces, a newline, quotes, non-ASCII bytes and markup.
    // All of it must reach the body, with only the quotes and the newline escaped.
    const std::string content = "  line one\n\"two\" \xC3\xA9 </b>  ";
    ASSERT_TRUE(transform("text_fix", content));
    ASSERT_TRUE(transform("text_fix", content, json::Value(nullptr)));
    const auto options = *json::parse_text(R"({"tone":"formal","length":{"max":3,"ratio":0.5},"flags":[true,null]})");
    const auto rewritten = transform("text_rewrite", "hello", options);
    ASSERT_TRUE(rewritten) << rewritten.error();
    // The reference service's rewrite puts the tone option before the content, which shows that
    // the options reached it.
    EXPECT_EQ(*rewritten, "[tone: formal] hello");

    const auto requests = service.requests_to(transform_path);
    ASSERT_EQ(requests.size(), 3u);
    // The absent options and the explicit null both serialize as "options":null at the end of the
    // body.
    const std::string absent = R"({"action":"text_fix","content":"  line one\n\"two\" )"
                               "\xC3\xA9"
                               R"( </b>  ","options":null})";
    EXPECT_EQ(requests[0].body, absent);
    EXPECT_EQ(requests[1].body, absent);
    // The options object was given as tone, length, flags but is sent with its keys sorted (flags,
    // length, tone), and the nested values are unchanged.
    EXPECT_EQ(
        requests[2].body,
        R"({"action":"text_rewrite","content":"hello","options":{"flags":[true,null],"length":{"max":3,"ratio":0.5},"tone":"formal"}})");
    EXPECT_EQ(header(requests[2], "authorization"), "Bearer " + token);
    EXPECT_EQ(header(requests[2], "content-type"), "application/json");
}

// For a forced 200 reply, a result string, or a one-element array holding one, is returned.
// Anything else gives "ai.failed": no result, a non-string result, a duplicate result key, data
// after the value, two array elements, a bare string, null or plain text. A duplicate key nested
// under usage is tolerated, and an empty result string is still a success.
TEST_F(AiTransform, TheReplyIsReadAsATransformResponse) {
    struct Case {
        std::string body;
        std::optional<std::string> result;  // absent: "ai.failed"
    };
    const Case cases[] = {
        {R"({"result":"done","model":"m"})", "done"},
        {R"(["from an array"])", "from an array"},
        {R"({"result":""})", ""},
        {"{\"result\":\"a\\nb\"}\n", "a\nb"},
        {R"({})", std::nullopt},
        {R"({"result":5})", std::nullopt},
        {R"({"result":null})", std::nullopt},
        {R"({"result":"a","result":"b"})", std::nullopt},
        {R"({"result":"kept","usage":{"n":1,"n":2}})", "kept"},
        {std::string("{\"result\":\"a\"}\0junk", 19), std::nullopt},
        {R"(["a","b"])", std::nullopt},
        {R"("done")", std::nullopt},
        {"null", std::nullopt},
        {R"({"result":"a"}{})", std::nullopt},
        {"plain text", std::nullopt},
    };
    for (const auto& c : cases) {
        service.force_status(std::string(transform_path), 200, c.body);
        const auto result = transform("text_fix", "x");
        if (c.result) {
            EXPECT_EQ(result.value_or("<failed>"), *c.result) << c.body;
        } else {
            EXPECT_EQ(result.ok() ? "<succeeded>" : result.error(), "ai.failed") << c.body;
        }
    }
    // None of these 2xx replies writes to the log, including the ones that fail to decode.
    EXPECT_TRUE(captured->lines().empty()) << "a 2xx reply is never logged";
}

// A non-2xx reply gives "ai.failed" and exactly one warning line, holding the status text and the
// body. The invalid byte in the body appears replaced in that line.
TEST_F(AiTransform, ARefusedTransformIsLoggedOnceWithStatusAndBody) {
    service.force_status(std::string(transform_path), 500, "model \xFF overloaded");
    EXPECT_EQ(transform("text_fix", "x").error(), "ai.failed");
    EXPECT_EQ(captured->lines(),
              std::vector<std::string>{
                  "warning ai transform failed (500 Internal Server Error): model \xEF\xBF\xBD overloaded"});

    // The service's own refusal of an unknown action goes the same way.
    service.clear_forced_status(std::string(transform_path));
    // Without a forced reply, the service itself answers an unknown action with 400, and the same
    // kind of warning is written. Only its prefix is checked, because the body comes from the
    // service.
    EXPECT_EQ(transform("no_such_action", "x").error(), "ai.failed");
    EXPECT_EQ(captured->lines().size(), 2u);
    // rfind with position 0 returns 0 only when the line starts with the given prefix.
    EXPECT_EQ(captured->lines()[1].rfind("warning ai transform failed (400 Bad Request): ", 0), 0u);
}

// A route delay of BETWEEN_THE_LIMITS still lets the transform finish, while
// TheyKeepTheOrdinaryLimit shows the same delay fails list_prompts.
TEST_F(AiTransform, ItWaitsBeyondTheOrdinaryLimitUpToTheLongOne) {
    service.set_route_delay(std::string(transform_path), BETWEEN_THE_LIMITS);
    EXPECT_EQ(transform("text_rewrite", "slow", *json::parse_text(R"({"tone":"calm"})")).value_or("<failed>"),
              "[tone: calm] slow");

    service.set_stall_http(true);
    EXPECT_EQ(transform("text_fix", "x").error(), "ai.failed");
    // Unlike a refused reply, a stall that ends in no reply writes nothing to the log.
    EXPECT_TRUE(captured->lines().empty()) << "no reply is not logged";
}

// A refused connection also gives "ai.failed", not the client's own error text.
TEST_F(AiTransform, AFailedConnectionIsAiFailed) {
    service.set_refuse_connections(true);
    EXPECT_EQ(transform("text_fix", "x").error(), "ai.failed");
}

// ---- list_prompts, create_prompt, delete_prompt ---------------------------------

constexpr std::string_view prompts_path = "/api/v1/ai/prompts";

// Each test starts paired.
class Prompts : public ServiceCommandsTest {
protected:
    void SetUp() override {
        ServiceCommandsTest::SetUp();
        token = pair_directly();
    }
    // list and create return the reply's JSON as text instead of a parsed value; remove returns
    // only a status.
    Result<JsonText> list() { return run(list_prompts(state)); }
    Result<JsonText> create(std::string title, std::string action_key, std::string system_prompt) {
        return run(create_prompt(state, std::move(title), std::move(action_key), std::move(system_prompt)));
    }
    Status remove(std::string id) { return run(delete_prompt(state, std::move(id))); }

    std::string token;
};

// All three commands fail with "not paired" and send no request to any path.
TEST_F(Prompts, WithoutATokenNothingIsSent) {
    state->with_state([](state::AppState& s) { s.device_token.reset(); });
    EXPECT_EQ(list().error(), "not paired");
    EXPECT_EQ(create("T", "k", "p").error(), "not paired");
    EXPECT_EQ(remove("prm_1").error(), "not paired");
    EXPECT_TRUE(service.requests().empty());
}

// This test runs the full cycle against the reference service. Create sends a POST, the reply's
// prompt JSON is returned as written, a transform using the new action key gets the prompt's
// system text, and delete removes the prompt.
TEST_F(Prompts, CreateListUseAndDeleteAPrompt) {
    const auto created = create("Shout \xE2\x80\x94 loud", "shout", "Answer in capitals.");
    ASSERT_TRUE(created) << created.error();
    const auto create_request = only_request_to(prompts_path);
    EXPECT_EQ(create_request.method, "POST");
    // The body's keys are sorted (action_key, system_prompt, title), and the title's non-ASCII
    // bytes are sent unescaped.
    EXPECT_EQ(create_request.body, R"({"action_key":"shout","system_prompt":"Answer in capitals.","title":"Shout )"
                                   "\xE2\x80\x94"
                                   R"( loud"})");
    EXPECT_EQ(header(create_request, "authorization"), "Bearer " + token);

    // The service's JSON goes to the page as it came, keys in its order.
    const auto stored = service.prompts(service.dev_account_id());
    ASSERT_EQ(stored.size(), 1u);
    // The expected text follows the service's key order: id, title, action_key, system_prompt,
    // created_at. The id and time are taken from the record the service stored.
    const std::string prompt_json = R"({"id":")" + stored[0].id +
                                    R"(","title":"Shout )"
                                    "\xE2\x80\x94"
                                    R"( loud",)"
                                    R"("action_key":"shout","system_prompt":"Answer in capitals.","created_at":")" +
                                    stored[0].created_at + "\"}";
    EXPECT_EQ(created->text, prompt_json);
    const auto listed = list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->text, "[" + prompt_json + "]");

    // The reference service answers a custom action with its system prompt, a blank line, then the
    // content, which shows the new key is in use.
    EXPECT_EQ(run(ai_transform(state, "shout", "hi", std::nullopt)).value_or("<failed>"), "Answer in capitals.\n\nhi");

    ASSERT_TRUE(remove(stored[0].id));
    // The deletion is the last recorded request, after the list and the transform.
    const auto deletion = service.requests().back();
    EXPECT_EQ(deletion.method, "DELETE");
    EXPECT_EQ(deletion.target, "/api/v1/ai/prompts/" + stored[0].id);
    EXPECT_TRUE(deletion.body.empty());
    EXPECT_TRUE(service.prompts(service.dev_account_id()).empty());
    EXPECT_EQ(list()->text, "[]");
}

// Empty and whitespace-only arguments are sent unchanged rather than refused, and a 201 reply
// counts as a success.
TEST_F(Prompts, EmptyArgumentsAreSentAsTheyAre) {
    service.force_status(std::string(prompts_path), 201, R"({"id":"p"})");
    EXPECT_EQ(create("", "", " ").value_or(JsonText{"<failed>"}).text, R"({"id":"p"})");
    EXPECT_EQ(only_request_to(prompts_path).body, R"({"action_key":"","system_prompt":" ","title":""})");
}

// list_prompts returns any valid JSON as compact text whatever the status, 401 and 500 included.
// Only bodies that fail to decode give the decode error: HTML, a duplicate key, data after a NUL,
// a second value, or an empty body.
TEST_F(Prompts, TheListIsAnyJsonWhateverTheStatus) {
    struct Case {
        unsigned status;
        std::string body;
        std::optional<std::string> text;  // absent: "error decoding response body"
    };
    const Case cases[] = {
        {401, R"({"detail":"invalid or missing token"})", R"({"detail":"invalid or missing token"})"},
        {200, "[\n  {\"title\": \"a b\",\n   \"id\" : \"1\"},\t{\"id\":\"2\\\" \"}\r\n]\n",
         R"([{"title":"a b","id":"1"},{"id":"2\" "}])"},
        {200, R"({"z":1,"a":[1.50,-0,1e3]})", R"({"z":1,"a":[1.50,-0,1e3]})"},
        {500, "\"down\"", "\"down\""},
        {502, "<html><body>Bad gateway</body></html>", std::nullopt},
        {200, R"([{"id":"1","id":"2"}])", std::nullopt},
        {200, std::string("[]\0,\"injected\"]", 15), std::nullopt},
        {200, "[] []", std::nullopt},
        {200, "", std::nullopt},
    };
    for (const auto& c : cases) {
        service.force_status(std::string(prompts_path), c.status, c.body);
        const auto listed = list();
        if (c.text) {
            // Comparing the value or the error in one expression makes an unexpected failure show
            // its error text in the message.
            EXPECT_EQ(listed.ok() ? listed->text : listed.error(), *c.text) << c.body;
        } else {
            EXPECT_EQ(listed.ok() ? listed->text : listed.error(), http::error_text::decode) << c.body;
        }
    }
}

// create_prompt failures carry "create prompt failed: " and the raw body, but not the status. An
// empty 500 body leaves the text ending after the colon, and a 201 whose body is not JSON is a
// decode error.
TEST_F(Prompts, ARefusedCreationCarriesTheBodyAndNoStatus) {
    service.force_status(std::string(prompts_path), 422, R"({"detail":[{"loc":["body","title"],"msg":"required"}]})");
    EXPECT_EQ(create("T", "k", "p").error(),
              R"(create prompt failed: {"detail":[{"loc":["body","title"],"msg":"required"}]})");
    service.force_status(std::string(prompts_path), 500);
    EXPECT_EQ(create("T", "k", "p").error(), "create prompt failed: ");
    service.force_status(std::string(prompts_path), 201, "created");
    EXPECT_EQ(create("T", "k", "p").error(), http::error_text::decode);

    // The service's own refusal of a taken action key.
    service.clear_forced_status(std::string(prompts_path));
    // The reference service refuses text_fix as a new action key with the detail shown, and that
    // detail is passed through.
    EXPECT_EQ(create("T", "text_fix", "p").error(), R"(create prompt failed: {"detail":"action_key already in use"})");
}

// delete_prompt failures carry the status text and no body, unlike creation.
TEST_F(Prompts, ARefusedDeletionCarriesTheStatus) {
    EXPECT_EQ(remove("prm_missing").error(), "delete prompt failed (404 Not Found)");
    // The forced path includes the id, because a deletion targets the prompt's own path.
    service.force_status("/api/v1/ai/prompts/p1", 503, "busy");
    EXPECT_EQ(remove("p1").error(), "delete prompt failed (503 Service Unavailable)");
}

// Each id is percent-encoded into a single path segment, so slashes, ?, #, %, spaces and dots
// cannot change the path. For example, "100% sure" becomes "100%25%20sure". No such prompt exists,
// so every case gives 404.
TEST_F(Prompts, APromptIdReachesTheServiceAsOneSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"../../clipboard/x", "..%2F..%2Fclipboard%2Fx"},
        {"a?b#c", "a%3Fb%23c"},
        {"..", "%2E%2E"},
        {"100% sure", "100%25%20sure"},
        {"x/blob", "x%2Fblob"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
    };
    for (const auto& [id, encoded] : cases) {
        // Clearing the records lets each case see exactly its own single request.
        service.clear_records();
        EXPECT_EQ(remove(id).error(), "delete prompt failed (404 Not Found)") << id;
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u) << id;
        EXPECT_EQ(requests[0].method, "DELETE");
        EXPECT_EQ(requests[0].target, "/api/v1/ai/prompts/" + encoded);
    }
}

// With no reply, each command returns the client's sending error for its own target; the delete
// target shows the encoded slash.
TEST_F(Prompts, NoReplyGivesTheClientsErrorText) {
    service.set_stall_http(true);
    EXPECT_EQ(list().error(), sending_error(prompts_path));
    EXPECT_EQ(create("T", "k", "p").error(), sending_error(prompts_path));
    EXPECT_EQ(remove("a/b").error(), sending_error("/api/v1/ai/prompts/a%2Fb"));
}

// Unlike ai_transform, list_prompts keeps the ordinary limit, so the same delay ends in a sending
// error.
TEST_F(Prompts, TheyKeepTheOrdinaryLimit) {
    service.set_route_delay(std::string(prompts_path), BETWEEN_THE_LIMITS);
    EXPECT_EQ(list().error(), sending_error(prompts_path));
}

// ---- through the dispatcher ---------------------------------------------------

// One call's reply, handed over through a future.
class FutureReply final : public ReplyHandle {
public:
    struct Outcome {
        bool ok = false;
        // ok tells a resolved reply from a rejected one; text holds whichever came.
        std::string text;  // the JSON value, or the error text
    };
    // A promise hands out only one future, so this must be called once, before the handle moves
    // into the command, as call does.
    std::future<Outcome> outcome() { return promise_.get_future(); }
    // Only one of resolve and reject may run per handle, because a second set_value on the promise
    // throws.
    void resolve(std::string json_value) override { promise_.set_value({true, std::move(json_value)}); }
    void reject(std::string error_text) override { promise_.set_value({false, std::move(error_text)}); }

private:
    std::promise<Outcome> promise_;
};

// Runs a command by name with JSON arguments through invoke_handler and waits for its reply
// handle, so replies are seen in the form the page gets.
class ThroughTheDispatcher : public ServiceCommandsTest {
protected:
    FutureReply::Outcome call(std::string name, std::string args_json) {
        auto reply = std::make_unique<FutureReply>();
        auto outcome = reply->outcome();
        CommandCall command{std::move(name), *json::parse_text(args_json), std::move(reply)};
        // A true return only means the name was handled; the reply itself arrives later through
        // the future.
        EXPECT_TRUE(invoke_handler(t.app, state, command));
        // Waiting at most ten seconds turns a reply that never comes into an exception instead of
        // a hung test.
        if (outcome.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no reply");
        return outcome.get();
    }
};

// Replies are JSON forms of the results: a transform result as a JSON string, a prompt list
// compacted, and the history as an array of full items with null for an absent blob key. A failure
// rejects with the command's error text.
TEST_F(ThroughTheDispatcher, RepliesAreTheCommandsResultsInTheirJsonForms) {
    pair_directly();
    const auto fixed = call("ai_transform", R"({"action":"text_fix","content":"hello \"you\""})");
    EXPECT_TRUE(fixed.ok);
    EXPECT_EQ(fixed.text, R"("Hello \"you\".")");
    EXPECT_TRUE(call("ai_transform", R"({"action":"text_fix","content":"a","options":null})").ok);
    // Both calls, with options missing and with options null, send "options":null at the end of
    // the body.
    for (const auto& request : service.requests_to(transform_path))
        EXPECT_EQ(request.body.substr(request.body.find(",\"options\"")), R"(,"options":null})");

    service.force_status(std::string(prompts_path), 200,
                         "[ {\"id\": \"p\", \"title\": \"T\", \"action_key\": \"k\"} ]");
    const auto listed = call("list_prompts", "{}");
    EXPECT_TRUE(listed.ok);
    EXPECT_EQ(listed.text, R"([{"id":"p","title":"T","action_key":"k"}])");

    const std::string id = *service.publish_text(service.dev_account_id(), "one");
    const auto history = call("fetch_history", "{}");
    EXPECT_TRUE(history.ok);
    // Only the start is compared, because created_at is the service's time. The key order is id,
    // content_type, text_content, blob_key, preview, created_at.
    EXPECT_EQ(history.text.rfind(
                  R"([{"id":")" + id +
                      R"(","content_type":"text","text_content":"one","blob_key":null,"preview":"one","created_at":")",
                  0),
              0u)
        << history.text;

    // The dispatcher reads the id from "promptId". The encoded path matches no prompt, and the 404
    // turns into a rejected reply.
    const auto removed = call("delete_prompt", R"({"promptId":"../../clipboard/x"})");
    EXPECT_FALSE(removed.ok);
    EXPECT_EQ(removed.text, "delete prompt failed (404 Not Found)");
}

// pair_device with a login code resolves with JSON null and leaves a token in state.
TEST_F(ThroughTheDispatcher, PairingByCodeRepliesNull) {
    const auto code = *service.create_login_code(service.dev_account_id());
    const auto paired = call("pair_device", R"({"code":")" + code + R"(","deviceName":"Laptop"})");
    EXPECT_TRUE(paired.ok) << paired.text;
    EXPECT_EQ(paired.text, "null");
    EXPECT_TRUE(state_token());
}

}  // namespace
}  // namespace quillane::commands::test

/*
 * Checks commands::invoke_handler, which matches a CommandCall's name exactly against the known
 * commands, answers main-thread commands before it returns and hands task commands to workers that
 * reply later. Arguments are decoded into typed parameters, and a failure replies with the
 * bridge's error text before the handler runs. The CommandTest fixture provides the app, shared
 * state, fake services and a reply log. commands::testing::set_task_gate lets a test hold chosen
 * tasks at their start, and TearDown resets it.
 */
#include "commands/dispatcher.hpp"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "core/clipboard.hpp"
#include "core/hotkeys.hpp"
#include "framework/runtime.hpp"

namespace quillane::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

class Dispatcher : public CommandTest {
protected:
    // Resetting the gate before the base teardown stops a held gate from outliving its test and
    // blocking tasks in the next one.
    void TearDown() override {
        commands::testing::set_task_gate({});
        CommandTest::TearDown();
    }
};

TEST_F(Dispatcher, NamesThatAreNotExactlyACommandAreLeftToTheBridgeUntouched) {
    // Near-misses: other letter cases, stray spaces or control characters, a trailing NUL,
    // truncated or extended names, hyphens and plugin-style names.
    const std::vector<std::string> names = {"Get_Status",
                                            "getStatus",
                                            "get_status ",
                                            " get_status",
                                            "GET_STATUS",
                                            "get_statu",
                                            "get_status_",
                                            "get-status",
                                            "",
                                            "unpair\n",
                                            std::string("unpair\0", 7),
                                            "take_pending_auth_cod",
                                            "take_pending_auth_codes",
                                            "plugin:event|listen",
                                            "plugin:window|hide",
                                            "fetch_history2",
                                            "set_clipboard\t",
                                            "list_prompt"};
    for (const auto& name : names) {
        // The arguments would pass for set_server_url or set_autostart, so a name matched by
        // mistake would change something visible.
        commands::CommandCall call{name, Value{{"url", "http://example.com"}, {"enabled", true}},
                                   std::make_unique<RecordingReply>(log, 0)};
        // false leaves the call to the bridge, so its reply handle, arguments and name must all
        // come back as they went in.
        EXPECT_FALSE(commands::invoke_handler(app, state, call)) << '"' << name << '"';
        EXPECT_NE(call.reply, nullptr) << "the reply handle stays with the bridge";
        EXPECT_EQ(call.args, (Value{{"url", "http://example.com"}, {"enabled", true}}));
        EXPECT_EQ(call.name, name);
    }
    EXPECT_TRUE(log->replies().empty());
    // The name is inserted verbatim, so a trailing space shows as two spaces before "not found".
    EXPECT_EQ(commands::command_not_found("Get_Status"), "Command Get_Status not found");
    EXPECT_EQ(commands::command_not_found("get_status "), "Command get_status  not found");
    // Nothing ran: no generation bump (unpair), no setting, no service call.
    EXPECT_EQ(state->with_state([](state::AppState& s) { return s.session_generation; }), 0u);
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_TRUE(shortcuts->calls().empty());
    EXPECT_EQ(autostart->calls(), 0);
    EXPECT_EQ(store->writes(), 0);
}

// Twelve main-thread commands and nine task commands make 21 calls; 21 distinct call ids among the
// replies mean each call was answered exactly once.
TEST_F(Dispatcher, EveryCommandIsHandledAndRepliesOnceOnItsOwnThread) {
    const std::vector<std::string> main_thread = {
        "get_status",    "recent_items", "take_pending_auth_code", "unpair",        "set_server_url", "set_manual_sync",
        "set_autostart", "sync_now",     "get_clipboard",          "set_clipboard", "open_url",       "decrypt_item"};
    const std::vector<std::string> tasks = {"set_passphrase", "ai_transform",  "list_prompts",
                                            "create_prompt",  "delete_prompt", "register_email",
                                            "login_email",    "pair_device",   "fetch_history"};
    for (const auto& name : main_thread) call(name);  // checks the reply came inside invoke_handler
    for (const auto& name : tasks) call_task(name);   // checks it came from a worker
    // Task replies arrive from workers, so wait for all 21 before reading the log.
    ASSERT_TRUE(log->wait_for_count(21, 5s));
    const auto replies = log->replies();
    ASSERT_EQ(replies.size(), 21u);
    std::set<int> calls;
    for (const auto& r : replies) calls.insert(r.call);
    EXPECT_EQ(calls.size(), 21u);
}

struct DecodeCase {
    std::string command;
    Value args;
    std::string error;
};

// Each error names the parameter that failed and why; an argument value that is not an object,
// such as an array or null, is read as missing the key.
TEST_F(Dispatcher, UndecodableArgumentsAreRejectedWithTheBridgesTextsAndNothingRuns) {
    const std::vector<DecodeCase> cases = {
        {"set_manual_sync",
         {{"enabled", "true"}},
         "invalid args `enabled` for command `set_manual_sync`: invalid type: a string, expected a boolean"},
        {"set_manual_sync", Value::object(),
         "invalid args `enabled` for command `set_manual_sync`: missing required key enabled"},
        {"set_manual_sync",
         {{"enabled", nullptr}},
         "invalid args `enabled` for command `set_manual_sync`: invalid type: null, expected a boolean"},
        {"set_autostart",
         {{"enabled", 1}},
         "invalid args `enabled` for command `set_autostart`: invalid type: a number, expected a boolean"},
        {"set_clipboard",
         {{"text", 5}},
         "invalid args `text` for command `set_clipboard`: invalid type: a number, expected a string"},
        {"set_clipboard",
         {{"text", nullptr}},
         "invalid args `text` for command `set_clipboard`: invalid type: null, expected a string"},
        {"decrypt_item",
         {{"text", Value::array({"bkv1."})}},
         "invalid args `text` for command `decrypt_item`: invalid type: an array, expected a string"},
        {"open_url", Value::array({"https://example.com"}),
         "invalid args `url` for command `open_url`: missing required key url"},
        {"set_server_url", nullptr, "invalid args `url` for command `set_server_url`: missing required key url"},
        {"set_server_url",
         {{"url", {{"href", "https://x"}}}},
         "invalid args `url` for command `set_server_url`: invalid type: an object, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        expect_error(call(c.command, c.args), c.error);
    }
    // Every field keeps its default, so no rejected call reached its handler.
    state->with_state([](state::AppState& s) {
        EXPECT_FALSE(s.manual_sync);
        EXPECT_FALSE(s.autostart);
        EXPECT_FALSE(s.sync_key);
        EXPECT_EQ(s.server_url, "https://sync.example");
    });
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_TRUE(shortcuts->calls().empty());
    EXPECT_EQ(autostart->calls(), 0);
    EXPECT_EQ(clipboard->writes(), 0);
    EXPECT_EQ(opener->calls(), 0);
    EXPECT_EQ(store->writes(), 0);
}

// Task commands decode inside the task, one parameter at a time in the command's own order, and
// report the first failure: for pair_device `code` comes before `deviceName`, and create_prompt
// reports `actionKey` while `systemPrompt` is also wrong. Keys must match in case and spelling, so
// `action_key` and `Passphrase` count as missing.
TEST_F(Dispatcher, TaskCommandsDecodeTheirArgumentsInTheirOrderInsideTheTask) {
    const std::vector<DecodeCase> cases = {
        {"pair_device",
         {{"code", "123456"}},
         "invalid args `deviceName` for command `pair_device`: missing required key deviceName"},
        {"pair_device",
         {{"code", 123456}, {"deviceName", 7}},
         "invalid args `code` for command `pair_device`: invalid type: a number, expected a string"},
        {"create_prompt",
         {{"title", "t"}, {"actionKey", 1}, {"systemPrompt", false}},
         "invalid args `actionKey` for command `create_prompt`: invalid type: a number, expected a string"},
        {"create_prompt",
         {{"title", "t"}, {"action_key", "k"}, {"systemPrompt", "s"}},
         "invalid args `actionKey` for command `create_prompt`: missing required key actionKey"},
        {"ai_transform",
         {{"action", "summarize"}, {"options", {{"lang", "vi"}}}},
         "invalid args `content` for command `ai_transform`: missing required key content"},
        {"register_email",
         {{"email", "a@b.c"}, {"password", "pw"}},
         "invalid args `deviceName` for command `register_email`: missing required key deviceName"},
        {"login_email",
         {{"password", "pw"}, {"deviceName", "Desk"}},
         "invalid args `email` for command `login_email`: missing required key email"},
        {"delete_prompt",
         {{"promptId", 42}},
         "invalid args `promptId` for command `delete_prompt`: invalid type: a number, expected a string"},
        {"set_passphrase",
         {{"Passphrase", "secret"}},
         "invalid args `passphrase` for command `set_passphrase`: missing required key passphrase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        expect_error(call_task(c.command, c.args), c.error);
    }
    EXPECT_FALSE(state->with_state([](state::AppState& s) { return s.sync_key.has_value(); }));
    EXPECT_EQ(store->writes(), 0);
}

TEST_F(Dispatcher, KeysThatNoParameterNamesAreIgnored) {
    // Unknown keys, including `Text` that differs only in case, are ignored; only `text` reaches
    // the clipboard.
    expect_ok(call("set_clipboard", {{"text", "hello"}, {"html", "<b>hello</b>"}, {"Text", 1}}), "null");
    EXPECT_EQ(clipboard::get_clipboard_text(*clipboard), "hello");
    // Extra keys do not change the status reply either.
    expect_ok(call("get_status", {{"verbose", true}}),
              R"({"paired":false,"connected":false,"server_url":"https://sync.example","has_passphrase":false,)"
              R"("manual_sync":false,"autostart":false})");
}

// optional_value treats a missing key, a JSON null value and null arguments alike, but passes
// falsy values such as false, 0, "" and an empty array through unchanged; the key match is
// case-sensitive.
TEST(DispatcherArgs, AnOptionalValueIsAbsentWhenMissingOrNullAndPassedOnOtherwise) {
    const struct {
        Value args;
        std::optional<Value> expected;
    } cases[] = {
        {Value::object(), std::nullopt},
        {{{"options", nullptr}}, std::nullopt},
        {nullptr, std::nullopt},
        {{{"options", {{"tone", "formal"}, {"lang", "vi"}}}}, Value{{"tone", "formal"}, {"lang", "vi"}}},
        {{{"options", false}}, Value(false)},
        {{{"options", 0}}, Value(0)},
        {{{"options", ""}}, Value("")},
        {{{"options", Value::array()}}, Value::array()},
        {{{"Options", 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const commands::Args args("ai_transform", c.args);
        EXPECT_EQ(args.optional_value("options"), c.expected) << c.args.dump();
    }
}

// The gate is asked once per task with its command name before the task runs; holding list_prompts
// lets fetch_history finish and reply first.
TEST_F(Dispatcher, TaskRepliesArriveInTheOrderTheTasksFinish) {
    std::atomic<bool> released{false};
    std::atomic<int> entered{0};
    commands::testing::set_task_gate([&](std::string_view name) {
        ++entered;
        return name == "list_prompts" ? hold_until(&released) : no_wait();
    });

    bool handled = false;
    // handled is true as soon as the call is taken, before the task has replied.
    const int held = start("list_prompts", Value::object(), &handled);
    EXPECT_TRUE(handled);
    const int quick = start("fetch_history", Value::object(), &handled);
    EXPECT_TRUE(handled);

    ASSERT_TRUE(log->wait_for_count(1, 20s));
    {
        const auto replies = log->replies();
        // The held task must not have replied while it waits at the gate.
        ASSERT_EQ(replies.size(), 1u) << "the held call must not be answered";
        EXPECT_EQ(replies[0].call, quick);
    }
    released = true;
    ASSERT_TRUE(log->wait_for_count(2, 20s));
    const auto replies = log->replies();
    EXPECT_EQ(replies[1].call, held);
    // The gate ran once for each of the two tasks.
    EXPECT_EQ(entered.load(), 2);
}

TEST_F(Dispatcher, TwoCallsOfOneTaskCommandGetOneReplyEach) {
    std::atomic<bool> released{false};
    std::atomic<int> entered{0};
    // The first task to reach the gate waits; the other is answered meanwhile.
    commands::testing::set_task_gate(
        [&](std::string_view) { return ++entered == 1 ? hold_until(&released) : no_wait(); });
    // Both calls use one command; which of them the gate holds depends on which reaches it first.
    const int first = start("list_prompts");
    const int second = start("list_prompts");
    ASSERT_TRUE(log->wait_for_count(1, 20s));
    EXPECT_EQ(log->replies().size(), 1u);
    released = true;
    ASSERT_TRUE(log->wait_for_count(2, 20s));
    const auto replies = log->replies();
    // Compared as sets because which call was held, and so answered second, is not fixed.
    EXPECT_EQ((std::set<int>{replies[0].call, replies[1].call}), (std::set<int>{first, second}));
}

// A clipboard backend with a bug: it throws.
class ThrowingClipboard final : public platform::ClipboardBackend {
public:
    // Throws instead of returning a session, to reach the dispatcher's exception path.
    std::unique_ptr<platform::ClipboardSession> try_open() override { throw std::runtime_error("backend bug"); }
    std::optional<std::uint64_t> change_count() override { return std::nullopt; }
};

TEST_F(Dispatcher, ACommandThatThrowsIsAnsweredWithAnInternalError) {
    // A copy of the fixture's app with only the clipboard swapped, so the shared app stays intact
    // for later calls.
    auto broken = std::make_shared<framework::App>(*app);
    broken->clipboard = std::make_shared<ThrowingClipboard>();
    commands::CommandCall c{"get_clipboard", Value::object(), std::make_unique<RecordingReply>(log, 7)};
    // The exception is caught: the call still counts as handled and gets one error reply carrying
    // the command name and the exception message.
    ASSERT_TRUE(commands::invoke_handler(broken, state, c));
    const auto replies = log->replies();
    ASSERT_EQ(replies.size(), 1u);
    expect_error(replies[0], "internal error in get_clipboard: backend bug");
    // The state lock was not involved, so the state is still usable.
    expect_ok(call("take_pending_auth_code"), "null");
}

}  // namespace
}  // namespace quillane::testing

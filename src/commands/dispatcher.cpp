/*
 * Routes each page call by name to one of the application's commands and turns the command's
 * result into exactly one reply. A matched name either runs at once through run_main_command, or
 * is wrapped in task_command and spawned on the runtime. That task awaits the optional test gate
 * and then run_task_command. Both paths decode arguments through Args, map results with the
 * to_reply overloads, turn any exception into internal_error, and end in deliver. The test gate is
 * the only mutable data shared here, and it is kept behind its own mutex.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/local_commands.hpp"
#include "commands/service_commands.hpp"
#include "sync/control.hpp"

namespace quillane::commands {
namespace {

// Each enumerator must also appear in match_command and command_name, and in the switch of
// run_main_command or run_task_command, as runs_as_task chooses. One missing from its runner's
// switch replies with an internal error naming the command.
enum class Command {
    get_status,
    recent_items,
    take_pending_auth_code,
    unpair,
    set_server_url,
    set_passphrase,
    set_manual_sync,
    set_autostart,
    sync_now,
    get_clipboard,
    set_clipboard,
    open_url,
    decrypt_item,
    ai_transform,
    list_prompts,
    create_prompt,
    delete_prompt,
    register_email,
    login_email,
    pair_device,
    fetch_history,
};

// Length first; then the few names of that length, byte for byte.
std::optional<Command> match_command(std::string_view name) {
    // Matching is exact and case sensitive: "Unpair" fails the comparison, and "unpair " (7 bytes)
    // falls to default. A new name must go under the case for its own length, or it never matches.
    switch (name.size()) {
    case 6:
        if (name == "unpair") return Command::unpair;
        break;
    case 8:
        if (name == "sync_now") return Command::sync_now;
        if (name == "open_url") return Command::open_url;
        break;
    case 10:
        if (name == "get_status") return Command::get_status;
        break;
    case 11:
        if (name == "login_email") return Command::login_email;
        if (name == "pair_device") return Command::pair_device;
        break;
    case 12:
        if (name == "recent_items") return Command::recent_items;
        if (name == "decrypt_item") return Command::decrypt_item;
        if (name == "ai_transform") return Command::ai_transform;
        if (name == "list_prompts") return Command::list_prompts;
        break;
    case 13:
        if (name == "set_autostart") return Command::set_autostart;
        if (name == "get_clipboard") return Command::get_clipboard;
        if (name == "set_clipboard") return Command::set_clipboard;
        if (name == "create_prompt") return Command::create_prompt;
        if (name == "delete_prompt") return Command::delete_prompt;
        if (name == "fetch_history") return Command::fetch_history;
        break;
    case 14:
        if (name == "set_server_url") return Command::set_server_url;
        if (name == "set_passphrase") return Command::set_passphrase;
        if (name == "register_email") return Command::register_email;
        break;
    case 15:
        if (name == "set_manual_sync") return Command::set_manual_sync;
        break;
    case 22:
        if (name == "take_pending_auth_code") return Command::take_pending_auth_code;
        break;
    default: break;
    }
    return std::nullopt;
}

// Every command not listed here runs on the main thread. Adding a name here also needs its case in
// run_task_command, or the task replies "not a task command".
bool runs_as_task(Command command) {
    switch (command) {
    case Command::set_passphrase:
    case Command::ai_transform:
    case Command::list_prompts:
    case Command::create_prompt:
    case Command::delete_prompt:
    case Command::register_email:
    case Command::login_email:
    case Command::pair_device:
    case Command::fetch_history: return true;
    default: return false;
    }
}

// A reply before it is sent: one JSON text, or an error text.
using Reply = Result<std::string>;

// Written as the JSON literal null, not as a string.
Reply null_reply() { return std::string("null"); }

Reply to_reply(const Status& status) {
    // A failed Status keeps its error text as the rejection; success becomes the JSON null.
    if (!status) return fail(status.error());
    return null_reply();
}

Reply to_reply(const Result<std::string>& text) {
    if (!text) return fail(text.error());
    std::string out;
    // The text goes out as a JSON string value, not pasted in raw.
    json::append_string(out, *text);
    return out;
}

// Never fails: an absent text and a present one both become a JSON value through append_optional.
Reply to_reply(const std::optional<std::string>& text) {
    std::string out;
    json::append_optional(out, text);
    return out;
}

Reply to_reply(const sync::SyncStatus& status) {
    std::string out;
    sync::sync_status_to_json(status, out);
    return out;
}

Reply to_reply(const std::vector<state::ClipItem>& items) {
    // Items are joined with commas inside brackets; an empty vector gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        state::clip_item_to_json(items[i], out);
    }
    out.push_back(']');
    return out;
}

Reply to_reply(const Result<std::vector<state::ClipItem>>& items) {
    if (!items) return fail(items.error());
    return to_reply(*items);
}

Reply to_reply(const Result<JsonText>& value) {
    if (!value) return fail(value.error());
    // The text is already JSON, so it goes out unchanged, with no quoting added.
    return value->text;
}

// Calls exactly one of resolve and reject, moving the value or the error text out of the reply.
void deliver(ReplyHandle& handle, Reply reply) {
    if (reply) {
        handle.resolve(std::move(reply).value());
    } else {
        handle.reject(reply.error());
    }
}

std::string_view command_name(Command command) {
    switch (command) {
    case Command::get_status: return "get_status";
    case Command::recent_items: return "recent_items";
    case Command::take_pending_auth_code: return "take_pending_auth_code";
    case Command::unpair: return "unpair";
    case Command::set_server_url: return "set_server_url";
    case Command::set_passphrase: return "set_passphrase";
    case Command::set_manual_sync: return "set_manual_sync";
    case Command::set_autostart: return "set_autostart";
    case Command::sync_now: return "sync_now";
    case Command::get_clipboard: return "get_clipboard";
    case Command::set_clipboard: return "set_clipboard";
    case Command::open_url: return "open_url";
    case Command::decrypt_item: return "decrypt_item";
    case Command::ai_transform: return "ai_transform";
    case Command::list_prompts: return "list_prompts";
    case Command::create_prompt: return "create_prompt";
    case Command::delete_prompt: return "delete_prompt";
    case Command::register_email: return "register_email";
    case Command::login_email: return "login_email";
    case Command::pair_device: return "pair_device";
    case Command::fetch_history: return "fetch_history";
    }
    // Reached only for a value outside the enumerators, since the switch names each of them.
    return "";
}

Error internal_error(Command command, std::string_view what) {
    // The log line escapes control characters in the exception text, but the rejection sent to the
    // page carries that text unescaped.
    log::backend().error("command {} failed: {}", command_name(command), text::escape_controls(what));
    return fail("internal error in " + std::string(command_name(command)) + ": " + std::string(what));
}

// A main-thread command: decode the arguments in the table's order, run it,
// turn its result into the reply.
Reply run_main_command(Command command, const framework::AppHandle& app, const state::StateHandle& state,
                       const json::Value& raw) {
    // Args keeps a view of the name and a reference to raw. command_name returns views of string
    // literals, so both outlive every use below.
    const Args args(command_name(command), raw);
    switch (command) {
    case Command::get_status: return to_reply(get_status(*state));
    case Command::recent_items: return to_reply(recent_items(*state));
    case Command::take_pending_auth_code: return to_reply(take_pending_auth_code(*state));
    case Command::unpair: return to_reply(unpair(*app, *state));
    case Command::set_server_url: {
        // A missing or mistyped argument returns its decoding error at once, before the command
        // runs.
        auto url = args.string("url");
        if (!url) return Error{url.error()};
        return to_reply(set_server_url(app, state, *url));
    }
    case Command::set_manual_sync: {
        auto enabled = args.boolean("enabled");
        if (!enabled) return Error{enabled.error()};
        return to_reply(set_manual_sync(*app, *state, *enabled));
    }
    case Command::set_autostart: {
        auto enabled = args.boolean("enabled");
        if (!enabled) return Error{enabled.error()};
        return to_reply(set_autostart(*app, *state, *enabled));
    }
    // sync_now reports nothing back; its reply is always null.
    case Command::sync_now: sync_now(app, state); return null_reply();
    case Command::get_clipboard: return to_reply(get_clipboard(*app));
    case Command::set_clipboard: {
        auto text = args.string("text");
        if (!text) return Error{text.error()};
        return to_reply(set_clipboard(*app, *text));
    }
    case Command::open_url: {
        auto url = args.string("url");
        if (!url) return Error{url.error()};
        return to_reply(open_url(*app, *state, *url));
    }
    case Command::decrypt_item: {
        auto text = args.string("text");
        if (!text) return Error{text.error()};
        return to_reply(decrypt_item(*state, *text));
    }
    default: break;
    }
    // Reached when a task command is passed here; invoke_handler sends those to run_task_command
    // instead.
    return internal_error(command, "not a main-thread command");
}

// app and state are taken by value, so the coroutine owns its copies across suspensions. raw is a
// reference into task_command's frame, which stays alive while this coroutine is awaited.
boost::asio::awaitable<Reply> run_task_command(Command command, framework::AppHandle app, state::StateHandle state,
                                               const json::Value& raw, PassphraseTurn turn) {
    const Args args(command_name(command), raw);
    switch (command) {
    case Command::set_passphrase: {
        auto passphrase = args.string("passphrase");
        if (!passphrase) co_return Error{passphrase.error()};
        co_return to_reply(set_passphrase(*state, *passphrase, turn));
    }
    case Command::ai_transform: {
        // Arguments are decoded in order, so when both action and content are missing, the error
        // names action.
        auto action = args.string("action");
        if (!action) co_return Error{action.error()};
        auto content = args.string("content");
        if (!content) co_return Error{content.error()};
        // options is passed as absent when it is missing or null, and as a copy of its value
        // otherwise.
        co_return to_reply(co_await ai_transform(std::move(state), std::move(*action), std::move(*content),
                                                 args.optional_value("options")));
    }
    case Command::list_prompts: co_return to_reply(co_await list_prompts(std::move(state)));
    case Command::create_prompt: {
        auto title = args.string("title");
        if (!title) co_return Error{title.error()};
        auto action_key = args.string("actionKey");
        if (!action_key) co_return Error{action_key.error()};
        auto system_prompt = args.string("systemPrompt");
        if (!system_prompt) co_return Error{system_prompt.error()};
        co_return to_reply(co_await create_prompt(std::move(state), std::move(*title), std::move(*action_key),
                                                  std::move(*system_prompt)));
    }
    case Command::delete_prompt: {
        auto prompt_id = args.string("promptId");
        if (!prompt_id) co_return Error{prompt_id.error()};
        co_return to_reply(co_await delete_prompt(std::move(state), std::move(*prompt_id)));
    }
    case Command::register_email:
    case Command::login_email: {
        auto email = args.string("email");
        if (!email) co_return Error{email.error()};
        auto password = args.string("password");
        if (!password) co_return Error{password.error()};
        auto device_name = args.string("deviceName");
        if (!device_name) co_return Error{device_name.error()};
        // register_email and login_email share the decoding of email, password and deviceName and
        // differ only in the call made here.
        if (command == Command::register_email) {
            co_return to_reply(co_await register_email(std::move(app), std::move(state), std::move(*email),
                                                       std::move(*password), std::move(*device_name)));
        }
        co_return to_reply(co_await login_email(std::move(app), std::move(state), std::move(*email),
                                                std::move(*password), std::move(*device_name)));
    }
    case Command::pair_device: {
        auto code = args.string("code");
        if (!code) co_return Error{code.error()};
        auto device_name = args.string("deviceName");
        if (!device_name) co_return Error{device_name.error()};
        co_return to_reply(
            co_await pair_device(std::move(app), std::move(state), std::move(*code), std::move(*device_name)));
    }
    case Command::fetch_history: co_return to_reply(co_await fetch_history(std::move(state)));
    default: break;
    }
    co_return internal_error(command, "not a task command");
}

std::mutex& gate_mutex() {
    // Built once, on first use, even when several threads reach it at the same time.
    static std::mutex mutex;
    return mutex;
}

testing::TaskGate& gate_slot() {
    static testing::TaskGate gate;
    return gate;
}

// The gate is copied under the lock, so a later set_task_gate leaves alone the copy a task is
// already awaiting.
testing::TaskGate current_gate() {
    std::lock_guard lock(gate_mutex());
    return gate_slot();
}

// One task command from start to reply; owns everything it uses. turn is
// set_passphrase's place in the order of calls (0 for the other commands).
boost::asio::awaitable<void> task_command(Command command, framework::AppHandle app, state::StateHandle state,
                                          json::Value args, std::unique_ptr<ReplyHandle> reply, PassphraseTurn turn) {
    // A placeholder only: each path below overwrites it before deliver.
    Reply result = fail("");
    try {
        // An empty gate converts to false and is skipped. A gate that throws becomes an internal
        // error, just like a failing command.
        if (auto gate = current_gate()) co_await gate(command_name(command));
        result = co_await run_task_command(command, std::move(app), std::move(state), args, turn);
    } catch (const std::exception& e) {
        result = internal_error(command, e.what());
    } catch (...) {
        result = internal_error(command, "unknown exception");
    }
    // This sits outside the try, so every ending of the task, thrown or not, reaches one reply. If
    // the runtime destroys the coroutine early, this line never runs.
    deliver(*reply, std::move(result));
}

const char* type_name(const json::Value& v) {
    // All three number kinds read as "a number"; any other kind falls to the default.
    switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::array: return "an array";
    case json::Value::value_t::object: return "an object";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return "a number";
    default: return "an unknown value";
    }
}

}  // namespace

bool invoke_handler(const framework::AppHandle& app, const state::StateHandle& state, CommandCall& call) {
    const auto command = match_command(call.name);
    // Returning before the moves below is what leaves an unknown call's reply and arguments
    // untouched.
    if (!command) return false;
    auto reply = std::move(call.reply);
    auto args = std::move(call.args);
    if (runs_as_task(*command)) {
        // The turn is taken here, on the calling thread and in arrival order, before the task is
        // spawned, because tasks may start and finish in any order.
        const PassphraseTurn turn = *command == Command::set_passphrase ? next_passphrase_turn() : 0;
        // The task gets copies of app and state and takes ownership of args and the reply handle;
        // the spawned task is named after the command.
        app->runtime->spawn(std::string(command_name(*command)),
                            task_command(*command, app, state, std::move(args), std::move(reply), turn));
        return true;
    }
    Reply result = fail("");
    try {
        // Exceptions from argument decoding or from the command are caught below and become a
        // rejection, so invoke_handler still returns true.
        result = run_main_command(*command, app, state, args);
    } catch (const std::exception& e) {
        result = internal_error(*command, e.what());
    } catch (...) {
        result = internal_error(*command, "unknown exception");
    }
    deliver(*reply, std::move(result));
    return true;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

const json::Value* Args::find(std::string_view key) const {
    // Arguments that are not an object, such as an array or null, yield no key, so every required
    // key reads as missing.
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
    // For example: invalid args `url` for command `open_url`: missing required key url.
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + std::string(reason));
}

Result<std::string> Args::string(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return invalid(key, "missing required key " + std::string(key));
    if (!value->is_string())
        return invalid(key, std::string("invalid type: ") + type_name(*value) + ", expected a string");
    return value->get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return invalid(key, "missing required key " + std::string(key));
    if (!value->is_boolean()) {
        return invalid(key, std::string("invalid type: ") + type_name(*value) + ", expected a boolean");
    }
    return value->get<bool>();
}

std::optional<json::Value> Args::optional_value(std::string_view key) const {
    const json::Value* value = find(key);
    // A key holding null is treated as absent; any other value, of any type, is returned as a
    // copy.
    if (value == nullptr || value->is_null()) return std::nullopt;
    return *value;
}

namespace testing {
void set_task_gate(TaskGate gate) {
    std::lock_guard lock(gate_mutex());
    // Assigning an empty function removes the gate for every task that has not yet taken it.
    gate_slot() = std::move(gate);
}
}  // namespace testing

}  // namespace quillane::commands

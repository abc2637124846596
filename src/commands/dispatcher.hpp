#pragma once
// invoke_handler: the one way the web pages reach the core. The framework's
// command bridge hands it every call of one of the application's commands;
// calls of the framework's and plugins' own commands (names beginning
// "plugin:") are the bridge's and never come here.
//
// Of the 21 commands, 12 run to their end inside invoke_handler on the
// calling thread (the main thread) and reply before it returns; the 8 that
// talk to the service, and set_passphrase with its slow key derivation, run
// as one task each on the async runtime and reply when they end, in the order
// they finish. The dispatcher keeps no handle of a task; its one piece of
// state is set_passphrase's turn, taken as each call arrives.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"
#include "framework/app.hpp"

namespace quillane::commands {

// The page's end of one call; the bridge implements it, tests record with it.
//
// Contract:
// - For each handled call exactly one of resolve and reject is called, once:
//   for a main-thread command on the calling thread before invoke_handler
//   returns, for a task command on a worker thread of the async runtime.
//   Implementations accept either, never block (they marshal to the page's
//   thread) and never call invoke_handler from inside.
// - A handle may be destroyed unanswered only when the runtime shuts down
//   before its task has ended.
class ReplyHandle {
public:
    virtual ~ReplyHandle() = default;

    // Success. json_value is one complete compact JSON value ("null" for the
    // commands that return nothing), to be delivered exactly as written:
    // records are written by their own writers and keep their key order.
    virtual void resolve(std::string json_value) = 0;

    // Failure: the page's call fails with this text (sent as a JSON string).
    virtual void reject(std::string error_text) = 0;
};

struct CommandCall {
    std::string name;
    json::Value args;  // the call's arguments: a JSON object of argument keys
    std::unique_ptr<ReplyHandle> reply;
};

// When the call's name is exactly one of the 21 command names (byte for
// byte, whole length), takes the call's arguments and reply handle, runs or
// starts the command and returns true. Otherwise returns false and leaves
// the call untouched; the bridge then rejects it with command_not_found.
// A command's own failure is its reply; invoke_handler itself never fails.
// Call it on the main thread (main-thread commands run where it is called).
bool invoke_handler(const framework::AppHandle& app, const state::StateHandle& state, CommandCall& call);

// The bridge's rejection of a name that no command has.
std::string command_not_found(std::string_view name);

// A call's arguments read as the bridge's decoder reads them: the value under
// a key must have the parameter's JSON type; keys that no parameter names are
// ignored; arguments that are not an object have no keys. Errors begin
// "invalid args" and name the key and the command; for a missing key the
// reason is "missing required key" and the key.
class Args {
public:
    Args(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

    Result<std::string> string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    // Absent for a missing key and for null; never fails.
    std::optional<json::Value> optional_value(std::string_view key) const;

private:
    const json::Value* find(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const json::Value& args_;
};

namespace testing {
// Awaited by every task command before it decodes its arguments, with the
// command's name: lets tests hold tasks back and release them in any order.
// Empty (the default): no gate.
using TaskGate = std::function<boost::asio::awaitable<void>(std::string_view command)>;
void set_task_gate(TaskGate gate);
}  // namespace testing

}  // namespace quillane::commands

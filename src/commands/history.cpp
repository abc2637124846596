// fetch_history: the service's latest items become the recent history.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>

#include "commands/backend_calls.hpp"
#include "commands/service_command_steps.hpp"
#include "commands/service_commands.hpp"

namespace quillane::commands {

boost::asio::awaitable<Result<std::vector<state::ClipItem>>> fetch_history(state::StateHandle state) {
    struct Copied {
        std::string server_url;
        std::optional<std::string> device_token;
    };
    const Copied copied = state->with_state([](state::AppState& s) { return Copied{s.server_url, s.device_token}; });
    if (!copied.device_token) co_return fail("not paired");

    auto reply = co_await backend::request_history(copied.server_url, *copied.device_token, HISTORY_LIMIT);
    if (!reply) co_return fail(reply.error());
    const auto items = reply->is_object() ? reply->find("items") : reply->end();
    if (!reply->is_object() || items == reply->end() || !items->is_array()) co_return fail("missing items");

    std::vector<state::ClipItem> fetched;
    fetched.reserve(items->size());
    for (const auto& element : *items) {
        if (auto item = state::clip_item_from_server(element)) fetched.push_back(std::move(*item));
    }
    // One step under the lock, so recent_items never sees a half-filled
    // history; what the sync engine recorded meanwhile is dropped.
    const std::size_t kept = std::min(fetched.size(), HISTORY_LIMIT);
    std::deque<state::ClipItem> history(fetched.begin(), fetched.begin() + static_cast<std::ptrdiff_t>(kept));
    state->with_state([&](state::AppState& s) { s.recent_history.swap(history); });
    co_return fetched;
}

}  // namespace quillane::commands

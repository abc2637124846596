/*
 * Wraps a sender so that it is called once at most. Whichever of resolve or reject comes first
 * sends its value, and every later call is ignored.
 */
#include <atomic>

#include "framework/shell.hpp"

namespace quillane::framework {

struct Reply::State {
    Sender sender;
    std::atomic<bool> answered{false};
};

Reply::Reply(Sender sender) : state_(std::make_shared<State>()) { state_->sender = std::move(sender); }

Reply::~Reply() = default;

void Reply::resolve(std::string json_value) {
    // exchange returns the previous flag, so only the first caller across threads sees false and
    // sends.
    if (state_->answered.exchange(true)) return;
    state_->sender(true, std::move(json_value));
}

void Reply::reject(std::string error_text) {
    if (state_->answered.exchange(true)) return;
    state_->sender(false, std::move(error_text));
}

bool Reply::answered() const { return state_->answered.load(); }

}  // namespace quillane::framework

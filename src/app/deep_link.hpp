#pragma once
// Deep links: the browser sign-in ends at a "quillane:" URL whose query
// carries a login code; the deep-link service announces such URLs with the
// event "deep-link://new-url" (a JSON array of URL strings), and this module
// picks the code out, keeps it in AppState and tells the pages.
//
// A code is kept only for a browser sign-in that the user started from the
// sign-in view and that is still open (state::sign_in_open): any site can
// open a link of the scheme, and a code planted that way would pair this
// device with another account.
//
// Main thread only (the service emits from second starts, which arrive on the
// main thread). AppState's lock is held only to look at the device token and
// the sign-in and set the pending code; the emission comes after it is
// released.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/app_state.hpp"
#include "framework/events.hpp"

namespace quillane::app {

inline constexpr std::string_view deep_link_scheme = "quillane";
// Carries the login code to the pages as a JSON string.
inline constexpr std::string_view deep_link_code_event = "auth://deep-link";

// The login code of a "deep-link://new-url" payload: the decoded value of the
// first "code" key in the query of the first "quillane" URL that has one.
// Nothing when no URL has one, and for the whole payload when it is not a
// JSON array of strings that all parse as links (framework::parse_link_url).
std::optional<std::string> login_code_of_payload(std::string_view payload_json);

// emit_deep_link_code: the code as a JSON string to every page and listener.
Status emit_deep_link_code(framework::EventSink& events, std::string_view code);

// What a payload did.
enum class DeepLinkOutcome {
    no_code,         // nothing to do
    kept,            // stored as pending_auth_code and announced
    dropped,         // the device is paired: a login code has nothing to do
    not_signing_in,  // no browser sign-in is open: not a code the user asked for
};

// The state-and-event part of handle_deep_link: keeps and announces the code
// only while the device has no device token and a browser sign-in is open at
// `now`. The caller brings the main window forward for every code.
DeepLinkOutcome accept_deep_link(state::SharedState& state, framework::EventSink& events, std::string_view payload_json,
                                 state::SteadyTime now = state::SignInClock::now());

// "plugin:deep-link|get_current" behind the same gate: the service's current
// link (a JSON array holding it) only while its code is the one kept for the
// open sign-in, so a link planted before the user started it, or one that
// came for no sign-in, is not handed out; else "null".
std::string current_link_json(state::SharedState& state, const std::optional<std::string>& current,
                              state::SteadyTime now = state::SignInClock::now());

}  // namespace quillane::app

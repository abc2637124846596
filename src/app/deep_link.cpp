#include "app/deep_link.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/url_view.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "framework/deep_links.hpp"

namespace quillane::app {
namespace {

bool is_scheme(std::string_view scheme, std::string_view wanted) {
    if (scheme.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = scheme[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != wanted[i]) return false;
    }
    return true;
}

// form-urlencoded: "+" is a blank, %XX a byte; the bytes are read as UTF-8
// with U+FFFD for what does not decode (a code is passed on as text).
std::string form_decode(boost::urls::pct_string_view encoded) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    return text::utf8_lossy(encoded.decode(opts));
}

}  // namespace

std::optional<std::string> login_code_of_payload(std::string_view payload_json) {
    auto parsed = json::parse_text(payload_json);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    // Every element must be a URL before any of them is looked at.
    // The service's own rule, so that a link it passes on is read here.
    std::vector<boost::urls::url> urls;
    for (const auto& element : *parsed) {
        if (!element.is_string()) return std::nullopt;
        auto url = framework::parse_link_url(element.get_ref<const std::string&>());
        if (!url) return std::nullopt;
        urls.push_back(std::move(*url));
    }
    for (const boost::urls::url_view url : urls) {
        if (!is_scheme(url.scheme(), deep_link_scheme) || !url.has_query()) continue;
        for (const auto& param : url.encoded_params()) {
            if (form_decode(param.key) != "code") continue;
            return param.has_value ? form_decode(param.value) : std::string();
        }
    }
    return std::nullopt;
}

Status emit_deep_link_code(framework::EventSink& events, std::string_view code) {
    std::string payload;
    json::append_string(payload, code);
    return events.emit_json(deep_link_code_event, std::move(payload));
}

DeepLinkOutcome accept_deep_link(state::SharedState& state, framework::EventSink& events, std::string_view payload_json,
                                 state::SteadyTime now) {
    auto code = login_code_of_payload(payload_json);
    if (!code) return DeepLinkOutcome::no_code;
    const auto outcome = state.with_state([&](state::AppState& s) {
        if (s.device_token) return DeepLinkOutcome::dropped;
        if (!state::sign_in_open(s, now)) return DeepLinkOutcome::not_signing_in;
        s.pending_auth_code = *code;
        return DeepLinkOutcome::kept;
    });
    if (outcome == DeepLinkOutcome::dropped) {
        // A paired device has no use for a login code, and one kept now would
        // wait in AppState until a later unpair, when the sign-in view would
        // pair with it unasked.
        log::lib().debug("deep-link login code dropped: the device is already paired");
        return outcome;
    }
    if (outcome == DeepLinkOutcome::not_signing_in) {
        // Any web page can open a link of our scheme: a code the user did not
        // ask for would pair this device with someone else's account.
        log::lib().debug("deep-link login code dropped: no browser sign-in is open");
        return outcome;
    }
    (void)emit_deep_link_code(events, *code);
    log::lib().debug("deep-link login code kept for the sign-in view");
    return DeepLinkOutcome::kept;
}

std::string current_link_json(state::SharedState& state, const std::optional<std::string>& current,
                              state::SteadyTime now) {
    if (!current) return "null";
    const std::string links = framework::url_array_json({*current});
    const auto code = login_code_of_payload(links);
    if (!code) return "null";
    const bool kept = state.with_state([&](state::AppState& s) {
        return !s.device_token && state::sign_in_open(s, now) && s.pending_auth_code == *code;
    });
    return kept ? links : "null";
}

}  // namespace quillane::app

#include "app/deep_link.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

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
    std::vector<boost::urls::url_view> urls;
    for (const auto& element : *parsed) {
        if (!element.is_string()) return std::nullopt;
        auto url = boost::urls::parse_uri(element.get_ref<const std::string&>());
        if (!url) return std::nullopt;
        urls.push_back(*url);
    }
    for (const auto& url : urls) {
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

DeepLinkOutcome accept_deep_link(state::SharedState& state, framework::EventSink& events,
                                 std::string_view payload_json) {
    auto code = login_code_of_payload(payload_json);
    if (!code) return DeepLinkOutcome::no_code;
    const bool kept = state.with_state([&](state::AppState& s) {
        if (s.device_token) return false;
        s.pending_auth_code = *code;
        return true;
    });
    if (!kept) {
        // A paired device has no use for a login code, and one kept now would
        // wait in AppState until a later unpair, when the sign-in view would
        // pair with it unasked.
        log::lib().debug("deep-link login code dropped: the device is already paired");
        return DeepLinkOutcome::dropped;
    }
    (void)emit_deep_link_code(events, *code);
    log::lib().debug("deep-link login code kept for the sign-in view");
    return DeepLinkOutcome::kept;
}

}  // namespace quillane::app

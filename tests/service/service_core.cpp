#include "service_core.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "png_recode.hpp"

namespace quillane::testing {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr int password_iterations = 10'000;  // test equipment: fast, still salted PBKDF2
constexpr std::size_t password_salt_bytes = 16;
// Per-account history length: store_and_relay_locked drops the oldest ids beyond this count and
// erases them from items_ and item_blobs_.
constexpr std::size_t history_cap = 1000;
// Used by route_history when no limit parameter is given; an explicit limit must fall within
// 1..max_history_limit.
constexpr std::size_t default_history_limit = 50;
constexpr std::size_t max_history_limit = 1000;
// Passed to decode_png as its size bound; an image over it surfaces as the "image too large" error
// that route_upload maps to 413.
constexpr std::size_t max_image_pixel_bytes = 256 * 1024 * 1024;
// Previews are cut by code points through first_code_points, not by bytes, so a multi-byte
// character is never split.
constexpr std::size_t text_preview_chars = 100;
// summarize keeps this many words and appends an ellipsis only when the content has more.
constexpr std::size_t summary_words = 8;
constexpr std::string_view code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Device id stamped on items from publish_text and publish_image; those calls pass an empty
// except_device, so every session of the account gets the relay.
constexpr std::string_view service_device_id = "service";

const std::vector<std::string_view> builtin_actions = {"text_summarize", "text_fix",    "text_rewrite",
                                                       "code_translate", "code_format", "code_explain"};

// Fills n bytes from OpenSSL's random generator and aborts the process if it fails, so callers
// never get unfilled bytes; n is narrowed to int, so counts stay small.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
    return out;
}

// Two lowercase hex digits per byte, high nibble first: byte 0xA3 gives "a3", so random_hex(8)
// yields 16 characters.
std::string random_hex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : random_bytes(bytes)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Eight random bytes map to eight characters, one per byte.
std::string random_code() {
    std::string code;
    // 256 is a multiple of the alphabet's 32 letters: no bias.
    for (unsigned char c : random_bytes(8)) code += code_alphabet[c % code_alphabet.size()];
    return code;
}

// UTC timestamp with millisecond precision, used for created_at on items and prompts.
std::string now_iso() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    const auto millis = std::to_string(1000 + ms % 1000);  // "1xyz": zero-padded to three digits
    // Example: for ms % 1000 == 7, millis is "1007" and substr(1) gives "007", so the result ends
    // in ".007Z".
    return std::string(date) + "." + millis.substr(1) + "Z";
}

// Takes its argument by value and lowers it in place; the unsigned char parameter keeps bytes
// above 0x7F from reaching tolower as negative values.
std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Exactly the six ASCII whitespace bytes; no locale is consulted, so bytes above 0x7F never count
// as space.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trims those bytes from both ends; an all-space or empty input gives "".
std::string trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding only: "+" stays "+", a "%" without two hex digits stays.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound needs two more characters after the '%': "a%2Fb" becomes "a/b", while a
        // trailing "%4" is copied as is.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Splits on '&', decodes each name and returns the decoded value of the first match. A piece with
// no '=' gives an empty string ("limit=5&x" with key "x" gives ""), and an absent key gives
// nullopt.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = piece.find('=');
        const std::string name = percent_decode(piece.substr(0, eq));
        if (name == key) return eq == std::string_view::npos ? std::string{} : percent_decode(piece.substr(eq + 1));
    }
    return std::nullopt;
}

// The whole string must parse: "12a", "" and " 5" give nullopt, from_chars rejects a leading '+',
// out-of-range values fail, and for unsigned types "-1" fails.
template <class Int>
std::optional<Int> parse_int(std::string_view s) {
    Int value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// Matches the "Bearer " scheme case-insensitively and trims the rest. A header of "Bearer   " or
// one shorter than seven characters gives nullopt, so every route treats it like a missing token.
std::optional<std::string> bearer_token(const HttpRequest& request) {
    const std::string value = request.header("authorization");
    if (value.size() < 7 || lower_ascii(value.substr(0, 7)) != "bearer ") return std::nullopt;
    std::string token = trim_ascii(std::string_view(value).substr(7));
    if (token.empty()) return std::nullopt;
    return token;
}

// Compact output; invalid UTF-8 inside strings is replaced rather than throwing, so echoing
// arbitrary request bytes cannot abort a reply.
std::string dump(const OrderedJson& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpReply json_reply(unsigned status, const OrderedJson& body) {
    return reply_with(status, "application/json", dump(body));
}

// Every error body has the shape {"detail": "..."} and is sent with the given status.
HttpReply error_reply(unsigned status, std::string_view detail) {
    OrderedJson body;
    body["detail"] = detail;
    return json_reply(status, body);
}

HttpReply unauthorized() { return error_reply(401, "invalid or missing token"); }
HttpReply method_not_allowed() { return error_reply(405, "method not allowed"); }

// Parses with exceptions off; malformed JSON and valid JSON that is not an object both give
// nullopt, and callers answer 422.
std::optional<Json> parse_object(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// A member that must be a string, or nothing.
std::optional<std::string> string_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// PBKDF2-HMAC-SHA256 with the file's iteration count, returning the raw 32-byte digest; aborts the
// process if OpenSSL fails.
std::string hash_password(const std::string& password, const std::string& salt) {
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          password_iterations, EVP_sha256(), sizeof out, out) != 1)
        std::abort();
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Accepts at most 254 bytes, with no control byte, space or DEL, and exactly one '@' that has text
// on both sides: "a@b" passes, "@b", "a@" and "a@b@c" fail.
bool valid_email(const std::string& email) {
    if (email.empty() || email.size() > 254) return false;
    for (unsigned char c : email)
        if (c <= 0x20 || c == 0x7F) return false;
    const auto at = email.find('@');
    return at != std::string::npos && at > 0 && at + 1 < email.size() && email.find('@', at + 1) == std::string::npos;
}

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts bytes that are not 10xxxxxx continuation bytes, so each UTF-8 sequence counts once: a
// two-byte letter adds 1, not 2.
std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return !is_utf8_continuation(static_cast<unsigned char>(c)); }));
}

// Returns the prefix that ends where code point n+1 starts, so no sequence is split. For n = 2,
// "abc" gives "ab"; a string with n or fewer code points comes back whole.
std::string first_code_points(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_utf8_continuation(static_cast<unsigned char>(s[i]))) {
            if (seen == n) return std::string(s.substr(0, i));
            ++seen;
        }
    }
    return std::string(s);
}

// Splits on runs of ASCII whitespace; leading, trailing and repeated runs produce no empty words.
std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_ascii_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_ascii_space(s[i])) ++i;
        if (i > start) words.emplace_back(s.substr(start, i - start));
    }
    return words;
}

// Joins at most count parts; passing npos joins all of them.
std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// Splits on '\n' and drops one trailing '\r' per line. The result has at least one entry: "" gives
// {""} and "a\n" gives {"a", ""}.
std::vector<std::string> lines_of(std::string_view s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = s.find('\n', start);
        std::string line(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The deterministic answers of the AI actions (README lists them).
std::string summarize(const std::string& content) {
    // Example: ten words give "Summary (10 words): " plus the first eight words and " …"; empty
    // content gives "Summary (0 words): ".
    const auto words = words_of(content);
    std::string out = "Summary (" + std::to_string(words.size()) + " words): " + join(words, " ", summary_words);
    if (words.size() > summary_words) out += " …";
    return out;
}

// Collapses whitespace runs to single spaces, capitalises a leading ASCII lowercase letter and
// adds '.' unless the text ends in . ! or ?. "hello   world" becomes "Hello world.", and blank
// input returns "".
std::string fix_text(const std::string& content) {
    std::string out = join(words_of(content), " ", std::string::npos);
    if (out.empty()) return out;
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    const char last = out.back();
    if (last != '.' && last != '!' && last != '?') out += '.';
    return out;
}

// Expands tabs to four spaces, strips trailing spaces per line, and drops leading and trailing
// blank lines while keeping inner ones. CRLF input comes out with '\n' because lines_of removes
// the '\r'.
std::string format_code(const std::string& content) {
    std::vector<std::string> lines;
    for (std::string line : lines_of(content)) {
        std::string expanded;
        for (char c : line) expanded += c == '\t' ? std::string("    ") : std::string(1, c);
        while (!expanded.empty() && (expanded.back() == ' ' || expanded.back() == '\t')) expanded.pop_back();
        lines.push_back(std::move(expanded));
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

// Line count is newlines plus one, minus one if the content ends in '\n': "a\nb\n" gives 2 lines
// and "" gives 0. Characters are counted as code points, newlines included.
std::string explain_code(const std::string& content) {
    std::size_t lines = 0;
    if (!content.empty()) {
        lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
        if (content.back() == '\n') --lines;
    }
    return "This snippet has " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " and " +
           std::to_string(code_points(content)) + " characters.";
}

// An absent value becomes JSON null, so optional keys always appear in item objects.
OrderedJson optional_json(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

// Builds the item object sent both in history replies and in clipboard.new relays; account_id is
// not included.
OrderedJson item_json(const StoredItem& item) {
    OrderedJson j;
    j["id"] = item.id;
    j["content_type"] = item.content_type;
    j["text_content"] = optional_json(item.text_content);
    j["blob_key"] = optional_json(item.blob_key);
    j["preview"] = optional_json(item.preview);
    j["created_at"] = item.created_at;
    j["device_id"] = item.device_id;
    return j;
}

OrderedJson prompt_json(const StoredPrompt& p) {
    OrderedJson j;
    j["id"] = p.id;
    j["title"] = p.title;
    j["action_key"] = p.action_key;
    j["system_prompt"] = p.system_prompt;
    j["created_at"] = p.created_at;
    return j;
}

// Messages sent over the WebSocket: compact, keys in ascending order.
std::string envelope(std::string_view type, const OrderedJson* payload) {
    OrderedJson j;
    if (payload) j["payload"] = *payload;
    j["type"] = type;
    return dump(j);
}

std::string rejected_message(std::string_view reason) {
    OrderedJson payload;
    payload["reason"] = reason;
    return envelope("sync.rejected", &payload);
}

// substr clamps to the string's length, so an s shorter than prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Escapes &, <, > and the double quote; single quotes pass through, so output suits text and
// double-quoted attributes.
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// ---- HttpRequest ----------------------------------------------------------

std::string HttpRequest::header(std::string_view lower_name) const {
    // Returns the first header whose name equals lower_name exactly; a missing header and an empty
    // one both come back as "".
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return {};
}

// Everything before the first '?', or the whole target when there is none.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::string HttpRequest::query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string{} : target.substr(q + 1);
}

// ---- ServiceCore ----------------------------------------------------------

ServiceCore::ServiceCore() {
    // Seeds the development account with an empty salt and hash. route_register's login branch
    // rejects an empty salt, so this account is reachable only through login codes, as
    // route_google_login issues.
    dev_account_id_ = "acc_" + random_hex(8);
    const std::string email(ReferenceService::dev_account_email);
    accounts_[dev_account_id_] = Account{dev_account_id_, email, "", ""};
    email_index_[email] = dev_account_id_;
}

// Appends each request to requests_ under the lock; the list grows until clear_records.
void ServiceCore::on_request(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

// Test overrides come first: a generated body for the path wins over a forced status, and both
// skip real routing. A route delay applies to every outcome. Routing then tries /ws, /test/,
// updates_, the fixed /api/v1 paths and finally the two id-bearing patterns; a known path with the
// wrong method gets 405, anything else 404.
HttpReply ServiceCore::handle_http(const HttpRequest& request, bool websocket_upgrade) {
    const std::string path = request.path();
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        if (auto it = delays_.find(path); it != delays_.end()) delay = it->second;
        if (auto it = generated_.find(path); it != generated_.end()) {
            HttpReply reply;
            reply.kind = HttpReply::Kind::generated_body;
            reply.generated = it->second;
            reply.delay = delay;
            return reply;
        }
        if (auto it = forced_.find(path); it != forced_.end()) {
            const auto& body = it->second.body;
            // Forced bodies get a content type from their first byte: '{' or '[' means JSON, other
            // text is plain, and an empty body gets no type.
            const bool json = !body.empty() && (body[0] == '{' || body[0] == '[');
            HttpReply reply = reply_with(it->second.status,
                                         body.empty() ? ""
                                         : json       ? "application/json"
                                                      : "text/plain",
                                         body);
            reply.reason = it->second.reason;
            reply.delay = delay;
            return reply;
        }
    }
    HttpReply reply = [&]() -> HttpReply {
        const std::string& m = request.method;
        if (path == "/ws") {
            // A plain HTTP request to /ws gets 426; only an upgrade yields accept_websocket, after
            // which the ws_* callbacks take over.
            if (!websocket_upgrade) return error_reply(426, "websocket upgrade required");
            HttpReply accept;
            accept.kind = HttpReply::Kind::accept_websocket;
            return accept;
        }
        if (starts_with(path, "/test/")) return route_test(request, path);
        // updates_ is asked before any /api/v1 route, so a path it answers never reaches the
        // handlers below.
        if (auto update = updates_.route(request, path)) return std::move(*update);
        if (path == "/api/v1/auth/register") return m == "POST" ? route_register(request, true) : method_not_allowed();
        if (path == "/api/v1/auth/login") return m == "POST" ? route_register(request, false) : method_not_allowed();
        if (path == "/api/v1/auth/device/register")
            return m == "POST" ? route_device_register(request) : method_not_allowed();
        if (path == "/api/v1/auth/google/login") return m == "GET" ? route_google_login(request) : method_not_allowed();
        if (path == "/api/v1/auth/device/exchange") return m == "POST" ? route_exchange(request) : method_not_allowed();
        if (path == "/api/v1/auth/device/token/refresh")
            return m == "POST" ? route_refresh(request) : method_not_allowed();
        if (path == "/api/v1/clipboard/upload") return m == "POST" ? route_upload(request) : method_not_allowed();
        if (path == "/api/v1/clipboard/history") return m == "GET" ? route_history(request) : method_not_allowed();
        if (path == "/api/v1/ai/transform") return m == "POST" ? route_transform(request) : method_not_allowed();
        if (path == "/api/v1/ai/prompts")
            return m == "GET" || m == "POST" ? route_prompts(request) : method_not_allowed();
        constexpr std::string_view prompts_prefix = "/api/v1/ai/prompts/";
        // The id is the percent-decoded remainder after the prefix; the bare prefix with nothing
        // after it falls through to 404.
        if (starts_with(path, prompts_prefix) && path.size() > prompts_prefix.size())
            return m == "DELETE" ? route_delete_prompt(request, percent_decode(path.substr(prompts_prefix.size())))
                                 : method_not_allowed();
        constexpr std::string_view clip_prefix = "/api/v1/clipboard/";
        constexpr std::string_view blob_suffix = "/blob";
        // Example: "/api/v1/clipboard/itm_x/blob" yields id "itm_x"; the length test needs at
        // least one character between prefix and suffix.
        if (starts_with(path, clip_prefix) && path.size() > clip_prefix.size() + blob_suffix.size() &&
            path.compare(path.size() - blob_suffix.size(), blob_suffix.size(), blob_suffix) == 0) {
            const std::string id =
                percent_decode(path.substr(clip_prefix.size(), path.size() - clip_prefix.size() - blob_suffix.size()));
            return m == "GET" ? route_blob(request, id) : method_not_allowed();
        }
        return error_reply(404, "not found");
    }();
    // The delay is attached after routing, so error replies are delayed too.
    reply.delay = delay;
    return reply;
}

// Diagnostic endpoints for exercising client edge cases. echo merges repeated headers into one
// value joined by ", ". slow-body takes seconds in 0..3600 (default 5) and carries that count in
// slow_body_bytes. redirect-to sends the decoded url as Location verbatim.
HttpReply ServiceCore::route_test(const HttpRequest& request, const std::string& path) {
    const std::string query = request.query();
    auto echo = [&] {
        Json headers = Json::object();
        for (const auto& [name, value] : request.headers) {
            auto& slot = headers[name];
            slot = slot.is_string() ? Json(slot.get<std::string>() + ", " + value) : Json(value);
        }
        OrderedJson body;
        body["method"] = request.method;
        body["target"] = request.target;
        body["headers"] = headers;
        body["body"] = request.body;
        return json_reply(200, body);
    };
    if (path == "/test/echo") return echo();
    if (path == "/test/stall") {
        HttpReply reply;
        reply.kind = HttpReply::Kind::stall_forever;
        return reply;
    }
    if (path == "/test/slow-body") {
        const auto seconds = parse_int<std::uint64_t>(query_param(query, "seconds").value_or("5"));
        if (!seconds || *seconds > 3600) return error_reply(400, "seconds must be 0..3600");
        HttpReply reply;
        reply.kind = HttpReply::Kind::slow_body;
        reply.slow_body_bytes = *seconds;
        return reply;
    }
    if (path == "/test/redirect-to") {
        const auto url = query_param(query, "url");
        if (!url) return error_reply(400, "missing url");
        HttpReply reply = reply_with(302, "", "");
        reply.headers.emplace_back("Location", *url);
        return reply;
    }
    constexpr std::string_view status_prefix = "/test/status/";
    if (starts_with(path, status_prefix)) {
        // The digits after the prefix must parse fully; statuses below 200 or above 999 get 400,
        // and the reply's content type and body come from the query.
        const auto status = parse_int<unsigned>(std::string_view(path).substr(status_prefix.size()));
        if (!status || *status < 200 || *status > 999) return error_reply(400, "status must be 200..999");
        return reply_with(*status, query_param(query, "content_type").value_or("text/plain"),
                          query_param(query, "body").value_or(""));
    }
    constexpr std::string_view redirect_prefix = "/test/redirect/";
    if (starts_with(path, redirect_prefix)) {
        // Builds a redirect chain: /test/redirect/3 goes to 2, then 1, then 0, which answers with
        // the echo of that last request.
        const auto n = parse_int<unsigned>(std::string_view(path).substr(redirect_prefix.size()));
        if (!n) return error_reply(400, "bad redirect count");
        if (*n == 0) return echo();
        HttpReply reply = reply_with(302, "", "");
        reply.headers.emplace_back("Location", std::string(redirect_prefix) + std::to_string(*n - 1));
        return reply;
    }
    return error_reply(404, "not found");
}

// Returns a message for the first failed rule, or nullopt. The duplicate check uses the lowercased
// address, the same key email_index_ holds.
std::optional<std::string> ServiceCore::check_new_account_locked(const std::string& email,
                                                                 const std::string& password) const {
    if (!valid_email(email)) return "invalid e-mail address";
    if (password.size() < 8) return "password must have at least 8 characters";
    if (password.size() > 1024) return "password too long";
    if (email_index_.count(lower_ascii(email))) return "e-mail already registered";
    return std::nullopt;
}

// create true registers and answers 201; false logs in and answers 200. Both return a "qat_"
// access token mapped to the account in access_tokens_, and only route_device_register accepts
// those tokens. Login uses one 401 message for unknown e-mail, salt-less account and wrong
// password.
HttpReply ServiceCore::route_register(const HttpRequest& request, bool create) {
    const auto body = parse_object(request.body);
    if (!body) return error_reply(422, "body must be a JSON object");
    const auto email = string_member(*body, "email");
    const auto password = string_member(*body, "password");
    if (!email || !password) return error_reply(422, "email and password must be strings");
    if (create) {
        if (!valid_email(*email) || password->size() < 8 || password->size() > 1024)
            return error_reply(422, "invalid e-mail address or password shorter than 8 characters");
        // create_account repeats the checks under its own locking and reports a duplicate as
        // failure, which becomes 409 here.
        auto created = create_account(*email, *password);
        if (!created) return error_reply(409, "e-mail already registered");
        std::lock_guard lock(mutex_);
        const std::string token = "qat_" + random_hex(16);
        access_tokens_[token] = *created;
        OrderedJson reply;
        reply["access_token"] = token;
        reply["token_type"] = "bearer";
        reply["account_id"] = *created;
        return json_reply(201, reply);
    }
    Account account;
    {
        std::lock_guard lock(mutex_);
        const auto it = email_index_.find(lower_ascii(*email));
        if (it == email_index_.end()) return error_reply(401, "wrong e-mail or password");
        account = accounts_.at(it->second);
    }
    if (account.salt.empty()) return error_reply(401, "wrong e-mail or password");
    const std::string hash = hash_password(*password, account.salt);  // slow: outside the lock
    // CRYPTO_memcmp compares in time independent of where the bytes differ; hash_password always
    // returns 32 bytes, as stored hashes are.
    if (CRYPTO_memcmp(hash.data(), account.password_hash.data(), hash.size()) != 0)
        return error_reply(401, "wrong e-mail or password");
    std::lock_guard lock(mutex_);
    const std::string token = "qat_" + random_hex(16);
    access_tokens_[token] = account.id;
    OrderedJson reply;
    reply["access_token"] = token;
    reply["token_type"] = "bearer";
    reply["account_id"] = account.id;
    return json_reply(200, reply);
}

// Requires an access token from register or login, not a device token, and creates a device with a
// fresh live device token.
HttpReply ServiceCore::route_device_register(const HttpRequest& request) {
    const auto token = bearer_token(request);
    std::lock_guard lock(mutex_);
    const auto account = token ? access_tokens_.find(*token) : access_tokens_.end();
    if (account == access_tokens_.end()) return unauthorized();
    const auto body = parse_object(request.body);
    if (!body) return error_reply(422, "body must be a JSON object");
    const auto name = string_member(*body, "device_name");
    const auto os = string_member(*body, "os");
    const auto fingerprint = string_member(*body, "fingerprint");
    if (!name || !os || !fingerprint) return error_reply(422, "device_name, os and fingerprint must be strings");
    const auto device = add_device_locked(account->second, *name, *os, *fingerprint);
    OrderedJson reply;
    reply["device_id"] = device.device_id;
    reply["device_token"] = device.device_token;
    return json_reply(200, reply);
}

// Answers any caller with a fresh login code for the development account and an app link carrying
// it. With desktop=1 the page also redirects the browser to that link.
HttpReply ServiceCore::route_google_login(const HttpRequest& request) {
    const bool desktop = query_param(request.query(), "desktop").value_or("") == "1";
    // value() would throw on failure, but the constructor guarantees the development account
    // exists.
    const std::string code = create_login_code(dev_account_id_).value();
    const std::string link = "quillane://auth?code=" + code;
    std::string html =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Quillane dev sign-in</title>"
        "<style>body{font-family:sans-serif;margin:3em;text-align:center}"
        ".code{font:bold 2.4em monospace;letter-spacing:.15em;margin:.6em}</style></head><body>\n"
        "<h1>Signed in</h1>\n<p>Local development account <b>" +
        html_escape(ReferenceService::dev_account_email) +
        "</b></p>\n<p>Your one-time login code:</p>\n<div class=\"code\" id=\"code\">" + code +
        "</div>\n<p><a id=\"open-app\" href=\"" + html_escape(link) +
        "\">Open Quillane</a></p>\n"
        "<p>The code works once and for ten minutes.</p>\n";
    // Dumping the link as a JSON string yields a quoted, escaped JavaScript string literal.
    if (desktop) html += "<script>window.location.href = " + dump(Json(link)) + ";</script>\n";
    html += "</body></html>\n";
    return reply_with(200, "text/html; charset=utf-8", std::move(html));
}

// Login codes are single-use: a valid code is erased before the device is created, so a second
// exchange of it gets 400. Expired codes are refused here and swept by create_login_code.
HttpReply ServiceCore::route_exchange(const HttpRequest& request) {
    const auto body = parse_object(request.body);
    if (!body) return error_reply(422, "body must be a JSON object");
    const auto code = string_member(*body, "code");
    const auto name = string_member(*body, "device_name");
    const auto os = string_member(*body, "os");
    const auto fingerprint = string_member(*body, "fingerprint");
    if (!code || !name || !os || !fingerprint)
        return error_reply(422, "code, device_name, os and fingerprint must be strings");
    std::lock_guard lock(mutex_);
    const auto it = login_codes_.find(*code);
    if (it == login_codes_.end() || it->second.expires < std::chrono::steady_clock::now())
        return error_reply(400, "invalid or expired code");
    const std::string account_id = it->second.account_id;
    login_codes_.erase(it);
    const auto device = add_device_locked(account_id, *name, *os, *fingerprint);
    OrderedJson reply;
    reply["device_id"] = device.device_id;
    reply["device_token"] = device.device_token;
    return json_reply(200, reply);
}

// Rotates the device token: the presented token is revoked and a new live token is issued for the
// same device. Only revoked tokens are refused, so an expired token can still be refreshed.
HttpReply ServiceCore::route_refresh(const HttpRequest& request) {
    const auto token = bearer_token(request);
    std::lock_guard lock(mutex_);
    unsigned status = 200;
    if (refresh_status_) {
        // A forced status outside 2xx fails before the token is examined, leaving the token
        // unchanged; a forced 2xx status only replaces the success code.
        if (*refresh_status_ < 200 || *refresh_status_ > 299) return error_reply(*refresh_status_, "forced status");
        status = *refresh_status_;
    }
    const auto it = token ? device_tokens_.find(*token) : device_tokens_.end();
    if (it == device_tokens_.end() || it->second.state == TokenState::revoked) return unauthorized();
    it->second.state = TokenState::revoked;
    const std::string fresh = issue_token_locked(it->second.device_id);
    OrderedJson reply;
    reply["device_token"] = fresh;
    return json_reply(status, reply);
}

// Decodes with the pixel limit and re-encodes, storing the re-encoded bytes, so size reports the
// stored length, not the upload's. The out-parameters are written only on success.
Result<std::string> ServiceCore::store_blob(const std::string& account_id, const std::string& png, std::uint32_t* width,
                                            std::uint32_t* height, std::size_t* size) {
    auto image = decode_png(png, max_image_pixel_bytes);
    if (!image) return fail(image.error());
    auto encoded = encode_png(*image);
    if (!encoded) return fail(encoded.error());
    const std::string key = "blob_" + random_hex(12);
    *width = image->width;
    *height = image->height;
    *size = encoded->size();
    std::lock_guard lock(mutex_);
    blobs_[key] =
        Blob{account_id, std::make_shared<const std::string>(std::move(*encoded)), image->width, image->height};
    return key;
}

HttpReply ServiceCore::route_upload(const HttpRequest& request) {
    std::optional<Identity> who;
    {
        std::lock_guard lock(mutex_);
        if (const auto token = bearer_token(request)) who = live_identity_locked(*token);
    }
    if (!who) return unauthorized();
    const std::string type = lower_ascii(request.header("content-type"));
    // Parameters after ';' are ignored and the type is lowercased, so "Image/PNG; x=1" passes.
    if (type.substr(0, type.find(';')) != "image/png") return error_reply(415, "body must be image/png");
    std::uint32_t width = 0, height = 0;
    std::size_t size = 0;
    auto key = store_blob(who->account_id, request.body, &width, &height, &size);
    // Only the exact error text "image too large" maps to 413; every other decode or encode
    // failure is 400.
    if (!key) return error_reply(key.error() == "image too large" ? 413 : 400, key.error());
    OrderedJson reply;
    reply["blob_key"] = *key;
    reply["size"] = size;
    reply["width"] = width;
    reply["height"] = height;
    return json_reply(200, reply);
}

HttpReply ServiceCore::route_history(const HttpRequest& request) {
    std::size_t limit = default_history_limit;
    if (const auto text = query_param(request.query(), "limit")) {
        const auto n = parse_int<std::size_t>(*text);
        // The limit is checked before the token, so a bad limit gets 422 even from an
        // unauthenticated caller.
        if (!n || *n < 1 || *n > max_history_limit) return error_reply(422, "limit must be 1..1000");
        limit = *n;
    }
    std::lock_guard lock(mutex_);
    const auto token = bearer_token(request);
    const auto who = token ? live_identity_locked(*token) : std::nullopt;
    if (!who) return unauthorized();
    OrderedJson items = OrderedJson::array();
    // Ids are newest first because store_and_relay_locked pushes to the front.
    if (const auto it = history_.find(who->account_id); it != history_.end())
        for (std::size_t i = 0; i < it->second.size() && i < limit; ++i)
            items.push_back(item_json(items_.at(it->second[i])));
    OrderedJson reply;
    reply["items"] = std::move(items);
    return json_reply(200, reply);
}

HttpReply ServiceCore::route_blob(const HttpRequest& request, const std::string& item_id) {
    std::shared_ptr<const std::string> png;
    {
        std::lock_guard lock(mutex_);
        const auto token = bearer_token(request);
        const auto who = token ? live_identity_locked(*token) : std::nullopt;
        if (!who) return unauthorized();
        const auto item = items_.find(item_id);
        const auto key = item_blobs_.find(item_id);
        // Another account's item is answered with the same 404 as a missing one; a text item has
        // no item_blobs_ entry and also gets 404.
        if (item == items_.end() || item->second.account_id != who->account_id || key == item_blobs_.end())
            return error_reply(404, "no such image item");
        // Copying the shared_ptr keeps the bytes alive for the copy into the reply after
        // unlocking.
        png = blobs_.at(key->second).png;
    }
    return reply_with(200, "image/png", *png);
}

HttpReply ServiceCore::route_prompts(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    const auto token = bearer_token(request);
    const auto who = token ? live_identity_locked(*token) : std::nullopt;
    if (!who) return unauthorized();
    // operator[] creates an empty list for an account on its first prompt request.
    auto& list = prompts_[who->account_id];
    if (request.method == "GET") {
        OrderedJson reply = OrderedJson::array();
        for (const auto& p : list) reply.push_back(prompt_json(p));
        return json_reply(200, reply);
    }
    const auto body = parse_object(request.body);
    if (!body) return error_reply(422, "body must be a JSON object");
    const auto title = string_member(*body, "title");
    const auto action_key = string_member(*body, "action_key");
    const auto system_prompt = string_member(*body, "system_prompt");
    if (!title || !action_key || !system_prompt || trim_ascii(*title).empty() || trim_ascii(*action_key).empty() ||
        trim_ascii(*system_prompt).empty())
        return error_reply(422, "title, action_key and system_prompt must be non-blank strings");
    // An action_key clashes if it names a built-in action or another prompt of the same account;
    // keys of other accounts do not count.
    const bool taken =
        std::find(builtin_actions.begin(), builtin_actions.end(), *action_key) != builtin_actions.end() ||
        std::any_of(list.begin(), list.end(), [&](const StoredPrompt& p) { return p.action_key == *action_key; });
    if (taken) return error_reply(409, "action_key already in use");
    list.push_back(StoredPrompt{"prm_" + random_hex(8), *title, *action_key, *system_prompt, now_iso()});
    // 201 with the stored prompt, whose id is "prm_" plus random hex.
    return json_reply(201, prompt_json(list.back()));
}

HttpReply ServiceCore::route_delete_prompt(const HttpRequest& request, const std::string& prompt_id) {
    std::lock_guard lock(mutex_);
    const auto token = bearer_token(request);
    const auto who = token ? live_identity_locked(*token) : std::nullopt;
    if (!who) return unauthorized();
    auto& list = prompts_[who->account_id];
    const auto it = std::find_if(list.begin(), list.end(), [&](const StoredPrompt& p) { return p.id == prompt_id; });
    if (it == list.end()) return error_reply(404, "no such prompt");
    list.erase(it);
    // 204 with an empty body; a prompt id of another account is not found in the caller's list and
    // gets 404.
    return reply_with(204, "", "");
}

// Built-in actions give deterministic results. Any other action must match an action_key among the
// caller's own prompts, and the result is that system prompt, a blank line, then the content.
// Options are read only when they form an object, and a blank option counts as missing.
HttpReply ServiceCore::route_transform(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    const auto token = bearer_token(request);
    const auto who = token ? live_identity_locked(*token) : std::nullopt;
    if (!who) return unauthorized();
    const auto body = parse_object(request.body);
    if (!body) return error_reply(422, "body must be a JSON object");
    const auto action = string_member(*body, "action");
    const auto content = string_member(*body, "content");
    if (!action || !content) return error_reply(422, "action and content must be strings");
    const Json options = body->contains("options") ? body->at("options") : Json(nullptr);
    auto option = [&](const char* key) -> std::optional<std::string> {
        if (!options.is_object()) return std::nullopt;
        auto value = string_member(options, key);
        if (!value || trim_ascii(*value).empty()) return std::nullopt;
        return value;
    };
    std::string result;
    if (*action == "text_summarize") result = summarize(*content);
    else if (*action == "text_fix") result = fix_text(*content);
    else if (*action == "code_format") result = format_code(*content);
    else if (*action == "code_explain") result = explain_code(*content);
    else if (*action == "text_rewrite") {
        const auto tone = option("tone");
        if (!tone) return error_reply(422, "options.tone is required");
        result = "[tone: " + *tone + "] " + *content;
    } else if (*action == "code_translate") {
        const auto language = option("target_language");
        if (!language) return error_reply(422, "options.target_language is required");
        result = "[" + *language + "] " + *content;
    } else {
        const auto& list = prompts_[who->account_id];
        const auto it =
            std::find_if(list.begin(), list.end(), [&](const StoredPrompt& p) { return p.action_key == *action; });
        if (it == list.end()) return error_reply(400, "unknown action");
        result = it->system_prompt + "\n\n" + *content;
    }
    OrderedJson reply;
    reply["result"] = result;
    return json_reply(200, reply);
}

// ---- WebSocket ------------------------------------------------------------

void ServiceCore::ws_opened(const std::shared_ptr<WsPeer>& peer, const HttpRequest& upgrade_request) {
    const auto token = bearer_token(upgrade_request);
    std::lock_guard lock(mutex_);
    const auto who = token ? live_identity_locked(*token) : std::nullopt;
    if (!who) {
        peer->close(4401, "unauthorized");
        return;
    }
    ws_sessions_[peer.get()] = WsSession{peer, *token, who->account_id, who->device_id};
}

void ServiceCore::ws_closed(const std::shared_ptr<WsPeer>& peer) {
    std::lock_guard lock(mutex_);
    ws_sessions_.erase(peer.get());
}

// Every text frame from a known session is recorded before the silent_ check, so a silent service
// still logs what clients sent. Unparseable frames and unknown types are dropped without reply.
// "ping" gets "pong", and "clipboard.push" is checked, stored and relayed, with invalid pushes
// answered by sync.rejected and a reason.
void ServiceCore::ws_text(const std::shared_ptr<WsPeer>& peer, std::string text) {
    std::unique_lock lock(mutex_);
    const auto session_it = ws_sessions_.find(peer.get());
    if (session_it == ws_sessions_.end()) return;  // refused token, close under way
    const WsSession session = session_it->second;
    ws_messages_.push_back(RecordedWsMessage{session.account_id, session.device_id, text});
    if (silent_) return;
    const Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    const auto type = string_member(message, "type");
    if (!type) return;
    if (*type == "ping") {
        peer->send_text(envelope("pong", nullptr));
        return;
    }
    if (*type != "clipboard.push") return;
    auto reject = [&](std::string_view reason) { peer->send_text(rejected_message(reason)); };
    const auto payload_it = message.find("payload");
    if (payload_it == message.end() || !payload_it->is_object()) return reject("invalid_payload");
    const Json& payload = *payload_it;
    const auto content_type = string_member(payload, "content_type");
    if (!content_type) return reject("invalid_payload");
    StoredItem item;
    item.account_id = session.account_id;
    item.device_id = session.device_id;
    item.content_type = *content_type;
    if (*content_type == "text") {
        const auto text_content = string_member(payload, "text_content");
        if (!text_content) return reject("invalid_payload");
        if (text_content->empty()) return reject("empty_text");
        // The limit is compared against the byte length, not code points.
        if (text_content->size() > ReferenceService::max_text_bytes) return reject("text_too_large");
        item.preview = first_code_points(*text_content, text_preview_chars);
        item.text_content = *text_content;
    } else if (*content_type == "image") {
        const auto blob_key = string_member(payload, "blob_key");
        if (!blob_key) return reject("invalid_payload");
        // blob_size is optional, but when present it must be an unsigned number; its value is not
        // used further.
        if (payload.contains("blob_size") && !payload.at("blob_size").is_number_unsigned())
            return reject("invalid_payload");
        const auto blob = blobs_.find(*blob_key);
        // The blob must exist and belong to the pushing account; otherwise the push is rejected as
        // unknown_blob.
        if (blob == blobs_.end() || blob->second.account_id != session.account_id) return reject("unknown_blob");
        item.blob_key = *blob_key;
        item.preview = "image " + std::to_string(blob->second.width) + "x" + std::to_string(blob->second.height);
    } else {
        return reject("unsupported_content_type");
    }
    // The sender's own device id is excluded, so it does not get its own item echoed back.
    store_and_relay_locked(std::move(item), session.device_id);
}

// Assigns id and timestamp, records any blob link, puts the id at the front of the account's
// history, trims the oldest entries past history_cap, relays clipboard.new to the account's other
// sessions and stores the item last. The new id sits at the front, so trimming never removes it.
std::string ServiceCore::store_and_relay_locked(StoredItem item, const std::string& except_device) {
    item.id = "itm_" + random_hex(10);
    item.created_at = now_iso();
    if (item.blob_key) item_blobs_[item.id] = *item.blob_key;
    auto& ids = history_[item.account_id];
    ids.push_front(item.id);
    while (ids.size() > history_cap) {
        items_.erase(ids.back());
        item_blobs_.erase(ids.back());
        ids.pop_back();
    }
    // The payload is built before item is moved into items_ below.
    const OrderedJson payload = item_json(item);
    const std::string message = envelope("clipboard.new", &payload);
    for (const auto& [key, session] : ws_sessions_)
        if (session.account_id == item.account_id && session.device_id != except_device)
            if (auto peer = session.peer.lock()) peer->send_text(message);
    const std::string id = item.id;
    items_[id] = std::move(item);
    return id;
}

// ---- helpers and test API ---------------------------------------------------

std::optional<ServiceCore::Identity> ServiceCore::live_identity_locked(const std::string& token) const {
    const auto it = device_tokens_.find(token);
    if (it == device_tokens_.end() || it->second.state != TokenState::live) return std::nullopt;
    const auto& device = devices_.at(it->second.device_id);
    return Identity{device.account_id, device.id};
}

std::string ServiceCore::issue_token_locked(const std::string& device_id) {
    // With issued_token_ set, every issue returns that same string and overwrites its map entry,
    // binding it to the latest device.
    std::string token = issued_token_ ? *issued_token_ : "qdt_" + random_hex(20);
    device_tokens_[token] = Token{device_id, TokenState::live};
    return token;
}

DeviceCredentials ServiceCore::add_device_locked(const std::string& account_id, const std::string& name,
                                                 const std::string& os, const std::string& fingerprint) {
    const std::string id = "dev_" + random_hex(8);
    devices_[id] = Device{id, account_id, name, os, fingerprint};
    return DeviceCredentials{id, issue_token_locked(id)};
}

// Validates under the lock, hashes outside it, then relocks and checks the e-mail again because
// another call may have taken it meanwhile. The address is stored as given, while the index key is
// lowercased.
Result<std::string> ServiceCore::create_account(const std::string& email, const std::string& password) {
    {
        std::lock_guard lock(mutex_);
        if (auto problem = check_new_account_locked(email, password)) return fail(*problem);
    }
    Account account{"acc_" + random_hex(8), email, random_bytes(password_salt_bytes), ""};
    account.password_hash = hash_password(password, account.salt);  // slow: outside the lock
    std::lock_guard lock(mutex_);
    const std::string key = lower_ascii(email);
    if (email_index_.count(key)) return fail("e-mail already registered");
    email_index_[key] = account.id;
    const std::string id = account.id;
    accounts_[id] = std::move(account);
    return id;
}

Result<DeviceCredentials> ServiceCore::create_device(const std::string& account_id, const std::string& name,
                                                     const std::string& os, const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    if (!accounts_.count(account_id)) return fail("no such account");
    return add_device_locked(account_id, name, os, fingerprint);
}

Result<std::string> ServiceCore::create_login_code(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    if (!accounts_.count(account_id)) return fail("no such account");
    const auto now = std::chrono::steady_clock::now();
    // Expired codes are swept on each new issue, so login_codes_ stays bounded by the codes issued
    // within one lifetime.
    std::erase_if(login_codes_, [&](const auto& entry) { return entry.second.expires < now; });
    std::string code;
    // Draws again on the rare collision with a code that is still live, so each live code maps to
    // one account.
    do code = random_code();
    while (login_codes_.count(code));
    login_codes_[code] = LoginCode{account_id, now + ReferenceService::login_code_lifetime};
    return code;
}

// Closes every session opened with this token using 4401 and removes it; erase returns the next
// iterator, so removal during the walk stays valid.
void ServiceCore::close_sessions_of_token_locked(const std::string& token) {
    for (auto it = ws_sessions_.begin(); it != ws_sessions_.end();) {
        if (it->second.token == token) {
            if (auto peer = it->second.peer.lock()) peer->close(4401, "token revoked");
            it = ws_sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns false for an unknown token. Otherwise the token stops resolving anywhere, including
// route_refresh.
bool ServiceCore::revoke_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto it = device_tokens_.find(token);
    if (it == device_tokens_.end()) return false;
    it->second.state = TokenState::revoked;
    close_sessions_of_token_locked(token);
    return true;
}

bool ServiceCore::expire_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto it = device_tokens_.find(token);
    if (it == device_tokens_.end()) return false;
    // Only a live token becomes expired, so a revoked token stays revoked; its sessions are closed
    // in both cases.
    if (it->second.state == TokenState::live) it->second.state = TokenState::expired;
    close_sessions_of_token_locked(token);
    return true;
}

// Resolves device tokens only; access tokens from register or login are not in device_tokens_.
std::optional<std::string> ServiceCore::account_of_token(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto who = live_identity_locked(token);
    if (!who) return std::nullopt;
    return who->account_id;
}

// Stores and relays text as if sent by the service device, to every session of the account. Unlike
// ws_text, no empty-text or size check is applied here.
Result<std::string> ServiceCore::publish_text(const std::string& account_id, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!accounts_.count(account_id)) return fail("no such account");
    StoredItem item;
    item.account_id = account_id;
    item.device_id = std::string(service_device_id);
    item.content_type = "text";
    item.text_content = text;
    item.preview = first_code_points(text, text_preview_chars);
    return store_and_relay_locked(std::move(item), "");
}

// The account is checked under the lock, the PNG is recoded outside it, then the lock is retaken
// to store and relay the item.
Result<std::string> ServiceCore::publish_image(const std::string& account_id, const std::string& png) {
    {
        std::lock_guard lock(mutex_);
        if (!accounts_.count(account_id)) return fail("no such account");
    }
    std::uint32_t width = 0, height = 0;
    std::size_t size = 0;
    auto key = store_blob(account_id, png, &width, &height, &size);
    if (!key) return fail(key.error());
    std::lock_guard lock(mutex_);
    StoredItem item;
    item.account_id = account_id;
    item.device_id = std::string(service_device_id);
    item.content_type = "image";
    item.blob_key = *key;
    item.preview = "image " + std::to_string(width) + "x" + std::to_string(height);
    return store_and_relay_locked(std::move(item), "");
}

// Returns the whole stored history, newest first, with no limit applied.
std::vector<StoredItem> ServiceCore::history(const std::string& account_id) const {
    std::lock_guard lock(mutex_);
    std::vector<StoredItem> out;
    if (const auto it = history_.find(account_id); it != history_.end())
        for (const auto& id : it->second) out.push_back(items_.at(id));
    return out;
}

std::optional<std::string> ServiceCore::image_of_item(const std::string& item_id) const {
    std::lock_guard lock(mutex_);
    const auto key = item_blobs_.find(item_id);
    if (key == item_blobs_.end()) return std::nullopt;
    // Copies the stored PNG bytes out; nullopt for unknown and text items.
    return *blobs_.at(key->second).png;
}

std::vector<StoredPrompt> ServiceCore::prompts(const std::string& account_id) const {
    std::lock_guard lock(mutex_);
    const auto it = prompts_.find(account_id);
    return it == prompts_.end() ? std::vector<StoredPrompt>{} : it->second;
}

// An empty account_id sends to every session; the count covers only peers still alive.
std::size_t ServiceCore::send_ws_text(const std::string& account_id, const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t sent = 0;
    for (const auto& [key, session] : ws_sessions_)
        if (account_id.empty() || session.account_id == account_id)
            if (auto peer = session.peer.lock()) {
                peer->send_text(text);
                ++sent;
            }
    return sent;
}

// Closes every live peer with the given code and reason, then drops all sessions, including those
// whose peer was already gone.
std::size_t ServiceCore::close_ws_clients(std::uint16_t code, const std::string& reason) {
    std::lock_guard lock(mutex_);
    std::size_t closed = 0;
    for (const auto& [key, session] : ws_sessions_)
        if (auto peer = session.peer.lock()) {
            peer->close(code, reason);
            ++closed;
        }
    ws_sessions_.clear();
    return closed;
}

std::size_t ServiceCore::ws_client_count() const {
    std::lock_guard lock(mutex_);
    return ws_sessions_.size();
}

std::vector<RecordedRequest> ServiceCore::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedWsMessage> ServiceCore::ws_messages() const {
    std::lock_guard lock(mutex_);
    return ws_messages_;
}

void ServiceCore::clear_records() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    ws_messages_.clear();
}

void ServiceCore::set_refresh_status(std::optional<unsigned> status) {
    std::lock_guard lock(mutex_);
    refresh_status_ = status;
}

// Keyed by exact path with the query removed, as handle_http looks it up; a generated body on the
// same path still takes precedence.
void ServiceCore::force_status(const std::string& path, unsigned status, std::string body, std::string reason) {
    std::lock_guard lock(mutex_);
    forced_[path] = Forced{status, std::move(body), std::move(reason)};
}

// Removes both kinds of override for the path, forced statuses and generated bodies.
void ServiceCore::clear_forced_status(const std::string& path) {
    std::lock_guard lock(mutex_);
    forced_.erase(path);
    generated_.erase(path);
}

void ServiceCore::force_generated_body(const std::string& path, GeneratedBody body) {
    std::lock_guard lock(mutex_);
    generated_[path] = std::move(body);
}

void ServiceCore::set_route_delay(const std::string& path, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    // A zero or negative delay removes the entry rather than storing it.
    if (delay.count() > 0) delays_[path] = delay;
    else delays_.erase(path);
}

void ServiceCore::set_issued_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    issued_token_ = std::move(token);
}

// Resets all injected faults and overrides; accounts, tokens, stored items and recorded traffic
// are left in place.
void ServiceCore::clear_faults() {
    silent_ = false;
    stall_http_ = false;
    std::lock_guard lock(mutex_);
    refresh_status_.reset();
    issued_token_.reset();
    forced_.clear();
    generated_.clear();
    delays_.clear();
}

}  // namespace quillane::testing

/*
 * Parses Semantic Versioning text into a SemVer and orders two versions by precedence. The build
 * metadata is validated and stored, but compare never reads it.
 */
#include "framework/semver.hpp"

#include <algorithm>
#include <charconv>

namespace quillane::framework {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Always returns at least one part: "" gives {""} and "1..2" gives {"1", "", "2"}, and the empty
// parts are later rejected by their callers.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// Rejects empty text, non-digits, a leading zero such as "01", and values that overflow 64 bits,
// which from_chars reports through ec.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

// Leading zeros on numeric identifiers are refused only when numeric_rule is set, which is the
// case for pre-release parts but not for build parts.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
    for (auto id : ids) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
        if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
    }
    return true;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    const auto invalid = [&] { return fail("invalid version \"" + std::string(text) + "\""); };
    std::string_view rest = text;
    SemVer v;
    // '+' is split off before '-' is looked for, so a dash inside build metadata is not taken as a
    // pre-release. For example, "1.0.0-rc.1+exp-2" gives build "exp-2", pre-release {"rc", "1"}
    // and core 1.0.0.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        const auto build = rest.substr(plus + 1);
        if (!valid_identifiers(split_dots(build), false)) return invalid();
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        const auto ids = split_dots(rest.substr(dash + 1));
        if (!valid_identifiers(ids, true)) return invalid();
        for (auto id : ids) v.pre_release.emplace_back(id);
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch))
        return invalid();
    return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // When either side has no pre-release, false < true ranks the release higher, so 1.0.0 >
    // 1.0.0-rc. Two releases compare equal.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();  // a release ranks above its pre-releases
    const auto n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        const bool xn = all_digits(x);
        const bool yn = all_digits(y);
        if (xn && yn) {
            // Equal-length digit strings without leading zeros compare as numbers
            // by length first, then text, with no overflow for long ones.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            // Numeric identifiers are compared by length first, so "2" < "10". Equal lengths then
            // compare by text.
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            // Numeric identifiers rank below alphanumeric ones: "1" < "alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // When one list is a prefix of the other, the shorter ranks lower: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace quillane::framework

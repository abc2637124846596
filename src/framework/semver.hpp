#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional
// pre-release ("-rc.1") and optional build metadata ("+abc"). The updater
// offers a version only when it is strictly newer than the running one.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillane::framework {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release
    std::string build;                     // ignored by every comparison
};

// Strict reading: no leading "v", no blanks, no leading zeros in numbers
// (numeric pre-release identifiers included), no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers in order; a pre-release sorts before its release;
// identifiers compare one by one, numeric ones as numbers and below
// alphanumeric ones, which compare by ASCII; a shorter list that is a prefix
// of a longer one sorts first. Build metadata does not count.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace quillane::framework

/*
 * Keeps secrets in memory under one mutex, keyed by the (service, user) pair. read and write count
 * every attempt before any injected failure applies, so tests can see retries. put and get skip
 * the counters, the failures and the size limit, for seeding and inspecting the store. The size
 * limit is measured in UTF-16 bytes, as the header describes.
 */
#include "memory_credential_store.hpp"

namespace quillane::testing {
namespace {

// UTF-16 code units of a UTF-8 text: four-byte sequences need two.
std::size_t utf16_units(std::string_view s) {
    std::size_t units = 0;
    for (unsigned char c : s) {
        // Each byte that is not a continuation byte (10xxxxxx) starts one code point, and lead
        // bytes of 0xF0 and above begin four-byte sequences needing a surrogate pair. For "a€😀": a
        // is 1, € (E2 82 AC) is 1, 😀 (F0 9F 98 80) is 2, giving 4 units.
        if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    ++reads_;
    // While the global failure is on, per-user counts are not used up.
    if (fail_reads_) return fail("store unavailable");
    // With times 2, the first two reads of that user fail under any service and the third goes
    // through; a count of zero or less fails none.
    if (auto failing = failing_reads_of_.find(user); failing != failing_reads_of_.end() && failing->second > 0) {
        --failing->second;
        return fail("store unavailable");
    }
    auto it = entries_.find({std::string(service), std::string(user)});
    // A missing entry is a success holding an empty optional, not a failure.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

Status MemoryCredentialStore::write(std::string_view service, std::string_view user, std::string_view secret) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (fail_writes_) return fail("store unavailable");
    // 2560 bytes is 1280 units: 1280 ASCII characters pass and 1281 fail. A failed write leaves
    // any earlier secret in place.
    if (utf16_units(secret) * 2 > max_secret_bytes) return fail("secret too long");
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
}

void MemoryCredentialStore::put(std::string_view service, std::string_view user, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(user)}] = std::move(secret);
}

std::optional<std::string> MemoryCredentialStore::get(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::fail_reads(bool on) {
    std::lock_guard lock(mutex_);
    fail_reads_ = on;
}
void MemoryCredentialStore::fail_reads_of(std::string_view user, int times) {
    std::lock_guard lock(mutex_);
    // Replaces whatever count was left for the user.
    failing_reads_of_[std::string(user)] = times;
}
void MemoryCredentialStore::fail_writes(bool on) {
    std::lock_guard lock(mutex_);
    fail_writes_ = on;
}
int MemoryCredentialStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}
int MemoryCredentialStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace quillane::testing

#pragma once
// An in-memory credential store that behaves like the Windows one in the ways
// the program depends on: secrets are limited to 2560 bytes of UTF-16, and the
// store can be told to fail reads or writes.

#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.hpp"

namespace quillane::testing {

class MemoryCredentialStore final : public platform::CredentialStore {
public:
    static constexpr std::size_t max_secret_bytes = 2560;

    Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
    Status write(std::string_view service, std::string_view user, std::string_view secret) override;

    void put(std::string_view service, std::string_view user, std::string secret);
    std::optional<std::string> get(std::string_view service, std::string_view user) const;
    void fail_reads(bool on);
    // Fails the next `times` reads of the entries named user (any service),
    // as a store that times out or is still locked does.
    void fail_reads_of(std::string_view user, int times);
    void fail_writes(bool on);
    int reads() const;
    int writes() const;  // attempted writes, failed ones included

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    bool fail_reads_ = false, fail_writes_ = false;
    std::map<std::string, int, std::less<>> failing_reads_of_;
    int reads_ = 0, writes_ = 0;
};

}  // namespace quillane::testing

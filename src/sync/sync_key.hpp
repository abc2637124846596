#pragma once
// The end-to-end text key on its own, so that records holding it (the shared
// state) need not pull in the crypto module.

#include <array>
#include <cstdint>

namespace quillane::sync {

// AES-256 key derived from the sync passphrase; never stored, derived again at
// every start.
using SyncKey = std::array<std::uint8_t, 32>;

}  // namespace quillane::sync

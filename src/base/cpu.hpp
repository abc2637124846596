#pragma once
// Run-time choice of vector code: the program is built for the baseline
// x86-64 processor, and the few loops that gain from AVX2 check for it.

#include <atomic>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLANE_HAVE_AVX2_PATHS 1
#endif

namespace quillane::cpu {

// Tests turn the vector paths off to check the portable ones on the same
// machine; nothing else touches it.
inline std::atomic<bool> vector_paths{true};

// True when the processor and the operating system support AVX2 (and the
// vector paths are on).
inline bool has_avx2() {
#ifdef QUILLANE_HAVE_AVX2_PATHS
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported && vector_paths.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

}  // namespace quillane::cpu

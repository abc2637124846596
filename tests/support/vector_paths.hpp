#pragma once
// Runs a check once on the vector paths and once on the portable ones: on an
// AVX2 machine both are there to test, elsewhere the two runs are the same.

#include <gtest/gtest.h>

#include "base/cpu.hpp"

namespace quillane::testing {

template <class Check>
void on_every_path(Check&& check) {
    struct Restore {
        ~Restore() { cpu::vector_paths = true; }
    } restore;
    for (const bool vector : {true, false}) {
        SCOPED_TRACE(vector ? "vector paths" : "portable paths");
        cpu::vector_paths = vector;
        check();
    }
}

}  // namespace quillane::testing

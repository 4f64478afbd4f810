#pragma once

#include <cstdio>
#include <cstdlib>

// libFuzzer takes the abort as a finding, and saves the input.
inline void Check(bool condition, const char* expectation)
{
    if (!condition)
    {
        std::fprintf(stderr, "Expected: %s\n", expectation);
        std::abort();
    }
}

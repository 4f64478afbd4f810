#pragma once

// Skips the test, with the reason, where it cannot run. Expanded only in tests, which have GoogleTest; a header that
// defines a skip on top of this one need not include it, so that what it declares can also be built without it.
#define SKIP_UNLESS(condition, reason)                                                                                 \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(condition))                                                                                              \
        {                                                                                                              \
            GTEST_SKIP() << (reason);                                                                                  \
        }                                                                                                              \
    } while (false)

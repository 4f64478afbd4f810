#pragma once

#include "base/Win32.h"
#include "standin/posix/Control.h"
#include "tests/support/Skip.h"

#include <gtest/gtest.h>

// The controls of our own Win32 layer compile on both targets, but a test that calls them must skip on Windows.

#ifdef _WIN32
inline constexpr bool kHasPosixLayer = false;
#else
inline constexpr bool kHasPosixLayer = true;
#endif

#define SKIP_WITHOUT_POSIX_LAYER(reason) SKIP_UNLESS(kHasPosixLayer, reason)

// A count that grows while the driver's threads get on with their work, for WaitUntilWhileProgressing; where only
// Windows can tell, always 0, which leaves such a wait the usual patience.
inline std::size_t CountProgress()
{
    if constexpr (kHasPosixLayer)
    {
        return standin::posix::CountSatisfiedWaits();
    }
    return 0;
}

#define SKIP_WITHOUT_FAULT_INJECTION() SKIP_WITHOUT_POSIX_LAYER("Only our own Win32 layer can make a call fail")

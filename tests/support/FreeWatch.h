#pragma once

#include "base/Bytes.h"
#include "tests/support/Skip.h"

#include <gtest/gtest.h>

// From now on the watcher sees every heap block just before it is freed, in any thread and library. A program can have
// one watcher. False where the allocator does not allow that.
bool WatchFreedMemory(void (*watcher)(ByteSpan block));

#define WATCH_FREED_MEMORY_OR_SKIP(watcher)                                                                            \
    SKIP_UNLESS(WatchFreedMemory(watcher), "Only AddressSanitizer shows memory as it is freed")

#pragma once

#include "tests/support/PosixLayer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define SKIP_WITHOUT_TRACE_CAPTURE() SKIP_WITHOUT_POSIX_LAYER("Wine never switches a trace provider on")

struct TraceRecord
{
    GUID MessageId;
    std::uint16_t Number;
    std::uint8_t Level;
    std::wstring Provider;
    std::wstring Text; // With the prefix.
};

// A trace session for the driver's provider, which may register before or after it starts. One at a time.
class TraceCapture
{
public:
    static constexpr bool kAvailable = kHasPosixLayer;

    explicit TraceCapture(std::uint32_t flags = 0xFFFFFFFF, std::uint8_t level = 0xFF);
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    ~TraceCapture();

    // All that has been written so far, oldest first.
    const std::vector<TraceRecord>& GetRecords();
    std::vector<std::wstring> GetTexts();
    bool Contains(std::wstring_view text);

private:
    std::vector<TraceRecord> Records;
};

/*
 * Collects what a provider traces while a TraceCapture lives, and decodes it for tests. The
 * constructor starts a session and the destructor stops it. GetRecords takes the waiting raw
 * records, decodes them and appends them to those it already has; GetTexts and Contains both go
 * through it, so they see new records too.
 */
#include "tests/support/TraceCapture.h"

#include <evntrace.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace
{

// Trace tools know the provider by this, so it is spelled out here and not taken from the driver.
constexpr GUID kControlGuid = {0x8E399559, 0x35BC, 0x41C4, {0xB4, 0xFB, 0x33, 0x7C, 0xB8, 0x96, 0xC3, 0x92}};

TraceRecord Decode(const std::vector<std::uint8_t>& bytes)
{
    EVENT_TRACE_HEADER header;
    std::memcpy(&header, bytes.data(), sizeof(header));

    std::size_t position = sizeof(header);
    const auto readUnit = [&] {
        // Moves on first, then reads the two bytes just passed, low byte first: 0x41 0x00 gives
        // 0x0041. at() throws if the record ends too early.
        position += 2;
        return static_cast<std::uint16_t>(bytes.at(position - 2) | bytes.at(position - 1) << 8);
    };
    const auto readText = [&] {
        std::wstring text;
        while (const wchar_t unit = readUnit())
        {
            text += unit;
        }
        return text;
    };

    // Braces evaluate their items from left to right, which the reads rely on: the number comes
    // first, then the two texts in order.
    TraceRecord record{header.Guid, readUnit(), header.Class.Level, readText(), readText()};
    if (position != bytes.size())
    {
        throw std::runtime_error("A trace record goes on after its text");
    }
    return record;
}

} // namespace

TraceCapture::TraceCapture(std::uint32_t flags, std::uint8_t level)
{
    // Drops records that are still waiting, so that they do not show up as this capture's own.
    standin::posix::TakeTraceRecords();
    standin::posix::StartTraceSession(kControlGuid, flags, level);
}

TraceCapture::~TraceCapture()
{
    standin::posix::StopTraceSession();
}

const std::vector<TraceRecord>& TraceCapture::GetRecords()
{
    for (const std::vector<std::uint8_t>& bytes : standin::posix::TakeTraceRecords())
    {
        Records.push_back(Decode(bytes));
    }
    return Records;
}

std::vector<std::wstring> TraceCapture::GetTexts()
{
    std::vector<std::wstring> texts;
    for (const TraceRecord& record : GetRecords())
    {
        texts.push_back(record.Text);
    }
    return texts;
}

bool TraceCapture::Contains(std::wstring_view text)
{
    return std::ranges::any_of(
        GetRecords(), [text](const TraceRecord& record) { return record.Text.find(text) != std::wstring::npos; });
}

/*
 * Carries the shared plumbing of the calls: the failure a test can order, and the checked passage
 * of names and buffers. CngFailOnce stores one order for the process, and RunCall asks
 * TakeOrderedFailure for it before running a call's body.
 */
#include "standin/cng/bcrypt/Call.h"

#include "standin/cng/Control.h"

#include <algorithm>
#include <mutex>

namespace standin::cng
{
namespace
{

struct OrderedFailure
{
    std::mutex Lock;
    std::string Function;
    NTSTATUS Status = STATUS_SUCCESS;
    std::uint32_t Skip = 0;
};

// Never destroyed: other libraries still make calls while the process ends.
OrderedFailure& GetOrderedFailure()
{
    static auto* const failure = new OrderedFailure;
    return *failure;
}

} // namespace

NTSTATUS TakeOrderedFailure(std::string_view function)
{
    OrderedFailure& failure = GetOrderedFailure();
    const std::lock_guard lock(failure.Lock);
    // Only calls of the ordered function use up the skips. With Skip at 2, two of its calls see 2
    // and 1 and go on, and the third sees 0 and fails; clearing the name then ends the order.
    if (failure.Function != function || failure.Skip-- > 0)
    {
        return STATUS_SUCCESS;
    }
    failure.Function.clear();
    return failure.Status;
}

std::wstring ReadName(LPCWSTR name)
{
    Require(name != nullptr);
    const std::basic_string_view units(name);
    // Copied unit by unit, since the unit of LPCWSTR need not be wchar_t.
    return {units.begin(), units.end()};
}

ByteSpan ReadBuffer(const void* data, ULONG size)
{
    Require(data != nullptr || size == 0);
    return {static_cast<const BYTE*>(data), size};
}

void WriteBuffer(ByteSpan data, BYTE* out, ULONG room, ULONG* size, LONG tooSmall)
{
    Require(size != nullptr);
    *size = static_cast<ULONG>(data.size());
    // The size is already stored, so a caller whose buffer is too small learns how much it needs.
    if (out != nullptr)
    {
        Require(room >= data.size(), tooSmall);
        std::ranges::copy(data, out);
    }
}

Bytes Join(std::initializer_list<ByteSpan> pieces)
{
    Bytes joined;
    for (const ByteSpan piece : pieces)
    {
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    return joined;
}

} // namespace standin::cng

STANDIN_CNG_API void standin::CngFailOnce(const char* function, std::int32_t status, std::uint32_t skip)
{
    cng::OrderedFailure& failure = cng::GetOrderedFailure();
    const std::lock_guard lock(failure.Lock);
    failure.Function = function != nullptr ? function : "";
    failure.Status = status;
    failure.Skip = skip;
}

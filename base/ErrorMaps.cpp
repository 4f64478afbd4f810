#include "base/ErrorMaps.h"

#include "base/Trace.h"

#include <span>

namespace
{

using Code = std::uint32_t;

struct Mapping
{
    constexpr Mapping(std::int64_t from, std::int64_t to) : From(static_cast<Code>(from)), To(static_cast<Code>(to)) {}

    Code From;
    Code To;
};

constexpr Mapping kStatusMap[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_INVALID_HANDLE, NTE_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, NTE_INVALID_PARAMETER},
    {STATUS_NO_MEMORY, NTE_NO_MEMORY},
    {STATUS_BUFFER_TOO_SMALL, NTE_BUFFER_TOO_SMALL},
    {STATUS_NOT_SUPPORTED, NTE_NOT_SUPPORTED},
    {STATUS_NOT_FOUND, NTE_NOT_FOUND},
};

constexpr Mapping kErrorMap[] = {
    {ERROR_SUCCESS, ERROR_SUCCESS},
    {ERROR_INVALID_HANDLE, NTE_INVALID_HANDLE},
    {ERROR_NOT_ENOUGH_MEMORY, NTE_NO_MEMORY},
    {ERROR_INVALID_PARAMETER, NTE_INVALID_PARAMETER},
    {ERROR_BUFFER_OVERFLOW, NTE_BUFFER_TOO_SMALL},
    {ERROR_INSUFFICIENT_BUFFER, NTE_BUFFER_TOO_SMALL},
    {ERROR_NO_MORE_ITEMS, NTE_NO_MORE_ITEMS},
    {ERROR_NOT_FOUND, NTE_NOT_FOUND},
    {ERROR_INTERNAL_ERROR, NTE_INTERNAL_ERROR},
    {SCARD_F_INTERNAL_ERROR, NTE_INTERNAL_ERROR},
    {SCARD_E_CANCELLED, NTE_FAIL},
    {SCARD_E_INVALID_HANDLE, NTE_INVALID_HANDLE},
    {SCARD_E_INVALID_PARAMETER, NTE_INVALID_PARAMETER},
    {SCARD_E_NO_MEMORY, NTE_NO_MEMORY},
    {SCARD_E_INSUFFICIENT_BUFFER, NTE_BUFFER_TOO_SMALL},
    {SCARD_E_NO_SMARTCARD, NTE_DEVICE_NOT_FOUND},
    {SCARD_E_INVALID_VALUE, NTE_INVALID_PARAMETER},
    {SCARD_F_UNKNOWN_ERROR, NTE_FAIL},
    {SCARD_E_UNSUPPORTED_FEATURE, NTE_NOT_SUPPORTED},
    {SCARD_E_NO_READERS_AVAILABLE, NTE_DEVICE_NOT_FOUND},
    {SCARD_E_NO_KEY_CONTAINER, NTE_KEYSET_NOT_DEF},
};

// Whether the server knows the code as it is; the map above has the last word.
bool IsPassedOn(Code code) noexcept
{
    const auto within = [code](Code first, Code last) { return first <= code && code <= last; };
    return within(NTE_BAD_UID, NTE_NOT_ACTIVE_CONSOLE) || within(SCARD_F_INTERNAL_ERROR, SCARD_E_READ_ONLY_CARD) ||
           within(SCARD_W_UNSUPPORTED_CARD, SCARD_W_CACHE_ITEM_TOO_BIG);
}

Code Translate(const char* operation, std::span<const Mapping> map, Code code, Code fallback)
{
    Code result = fallback;
    for (const Mapping& mapping : map)
    {
        if (mapping.From == code)
        {
            result = mapping.To;
            break;
        }
    }
    TRACE_ENTRY(operation << ": " << lumo::Hex(code) << " gives " << lumo::Hex(result));
    return result;
}

} // namespace

std::int32_t NtStatusToNteError(std::int32_t status)
{
    return static_cast<std::int32_t>(Translate(__func__, kStatusMap, status, NTE_FAIL));
}

std::uint32_t ErrorToNteError(std::uint32_t error)
{
    return Translate(__func__, kErrorMap, error, IsPassedOn(error) ? error : static_cast<Code>(NTE_FAIL));
}

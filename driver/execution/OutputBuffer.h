#pragma once

#include "base/Bytes.h"
#include "base/Win32.h"

#include <algorithm>
#include <cstddef>

// Lends a field of a response to a PC/SC call, as a zero-filled buffer and its in/out length in elements.
template <class Field>
class OutputBuffer
{
public:
    OutputBuffer(Field& field, std::size_t size) : Target(field) { Allocate(size); }

    auto Data() noexcept { return DataOrNull(Target); }

    // Takes the size that a failed call asked for. False if it named none.
    bool ResizeAsReported()
    {
        const DWORD reported = Length;
        Allocate(reported != 0 ? reported : Target.size());
        return reported != 0;
    }

    // Keeps what the call wrote, which cannot be more than there was room for, or nothing if it failed.
    void Finish(LONG result)
    {
        Target.resize(result == SCARD_S_SUCCESS ? std::min<std::size_t>(Length, Target.size()) : 0);
    }

    DWORD Length = 0;

private:
    void Allocate(std::size_t size)
    {
        Target.assign(size, 0);
        Length = static_cast<DWORD>(size);
    }

    Field& Target;
};

// Makes the call, and once more if it asks for larger buffers.
template <class Call, class... Fields>
LONG CallWithOneRetry(const Call& call, OutputBuffer<Fields>&... buffers)
{
    LONG result = call();
    if (result == SCARD_E_INSUFFICIENT_BUFFER && (int{buffers.ResizeAsReported()} + ...) > 0)
    {
        result = call();
    }
    (buffers.Finish(result), ...);
    return result;
}

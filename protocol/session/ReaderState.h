#pragma once

#include "base/Bytes.h"
#include "base/Object.h"
#include "protocol/session/Capabilities.h"
#include "protocol/wire/IoData.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What was last seen of a reader. It has no lock: once posted it is the controller's, and other threads get copies.
class ReaderState : public lumo::Object
{
public:
    ReaderState() = default;
    ReaderState(std::wstring reader, std::uint32_t state, Bytes atr = {}) noexcept;

    std::size_t GetVcProtocolSize() const noexcept;
    std::size_t GetVcProtocolPaddedSize() const noexcept;

    // Whether the fields of a record can describe this reader. Any that the service reports fits.
    bool FitsVcProtocol() const noexcept;

    // Appends one record of a readers status. The record must fit.
    void ToVcProtocol(const NimoCapabilities& caps, NimoIoData& packet) const;
    void Print(std::wostream& out) const override;

    std::wstring Reader;
    std::uint32_t State = 0; // SCARD_STATE_* bits.
    Bytes ATR;
    bool Plugged = false;   // The server hears of this reader for the first time.
    bool Unplugged = false; // The reader is gone.
};

using ReaderStateSp = lumo::RefPtr<ReaderState>;

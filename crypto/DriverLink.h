#pragma once

#include "protocol/Message.h"

#include <cstdint>
#include <optional>

class NimoDriver;

// All that the crypto side needs of the driver, from any thread. The driver owns the selector and stops it before it
// lets go, so the link holds no reference and there is no cycle to break.
class DriverLink
{
public:
    explicit DriverLink(NimoDriver& driver) noexcept : Driver(driver) {}

    // Of the current binding.
    NimoCapabilities GetCapabilities() const;
    std::uint32_t GetBindingNumber() const;

    // Of the binding under which the request was read; nothing once that binding is over.
    std::optional<NimoCapabilities> GetCapabilitiesFor(const MsgSCardH2C& request) const;

    void PostMessage(const MessageSp& message) const;

    // Has the cards looked up again once the reader monitor has paused, even if no reader changes. Does nothing once
    // the monitor has stopped.
    void AskToLookAgain() const noexcept;

    // Sends nothing when the request's binding is over. True when the response was queued for the server.
    bool SendResponse(const MsgSCardH2C& request, const MsgSCardC2H& response) const;

    // The refusal written with the request, for an answer that could not be made or written. Sends nothing when the
    // request has none or its binding is over. Once at most for each request.
    bool SendRefusal(const MsgSCardPrimitiveH2C& request) const noexcept;

private:
    NimoDriver& Driver;
};

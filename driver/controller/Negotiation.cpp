// The bind: the server offers, the driver answers with what it accepts, and the server's commit has the last word.

#include "base/Settings.h"
#include "driver/Driver.h"
#include "driver/controller/Controller.h"

#include <algorithm>

namespace
{

// What the offer and the commit say in the same way.
void TakeOverPcscCapabilities(const CapabilitiesCarrier& records, NimoCapabilities& caps)
{
    if (const auto* commands = records.Find<SCardCapExtendedCommandSupport>())
    {
        caps.ExtendedCmdCap = true;
        caps.CmdBitMask = commands->CommandBitMask;
    }
    caps.ReaderPnpCap = records.Has<SCardCapReaderPnpSupport>();
    caps.ResourceManagerStatusCap = records.Has<SCardCapResourceManagerStatusSupport>();
    caps.ConcurrentProtocolCap = records.Has<SCardCapConcurrentProtocolSupport>();
    caps.ReaderInfoCap = records.Has<SCardCapReaderInfoSupport>();
}

std::uint16_t SupportedPinSchemesOf(std::uint32_t mask)
{
    return static_cast<std::uint16_t>(mask & Settings::SupportedPinEncryptionSchemes());
}

template <class Cap>
void AddIf(bool accepted, CapabilitiesCarrier& records)
{
    if (accepted)
    {
        records.Add<Cap>();
    }
}

} // namespace

bool NimoController::IsCryptoRedirectionAllowed() const
{
    return !Settings::ForceDisableCryptographicRedirection() &&
           (Driver.IsCryptographicRedirectionEnabled() || Settings::ForceEnableCryptographicRedirection());
}

void NimoController::ProcessBindRequest(const MsgSCardBindRequest& request)
{
    lumo::CriticalSectionLock lock(BindingLock);
    TakeOverPcscCapabilities(request, Capabilities);
    Capabilities.ReaderInfoCap = Capabilities.ReaderInfoCap && IsWindows8OrLater();

    if (const auto* offer = request.Find<SCardCapCryptographicRedirectionSupport>())
    {
        // Crypto answers leave from threads of their own in any order, and only the ExecCtx word names their request.
        const bool accepted = Capabilities.ConcurrentProtocolCap && IsCryptoRedirectionAllowed();
        const std::uint32_t knownSchemes = offer->PinEncryptionBitMask & (kPinEncryptionClear | kPinEncryptionRsa);
        Capabilities.CryptoRedirectionCap = accepted;
        Capabilities.Level = accepted ? std::min(offer->Level, kCryptLevelSecretAgreement) : 0;
        Capabilities.PinEncryptionBitMask = accepted ? SupportedPinSchemesOf(knownSchemes) : 0;
    }
    TRACE_INFO("Accepted " << Capabilities);
}

void NimoController::ProcessBindCommit(const MsgSCardBindCommit& commit)
{
    lumo::CriticalSectionLock lock(BindingLock);
    TakeOverPcscCapabilities(commit, Capabilities);

    // The commit may go beyond our response, but not against local policy.
    const auto* crypto = commit.Find<SCardCapCryptographicRedirectionSupport>();
    Capabilities.CryptoRedirectionCap = crypto && IsCryptoRedirectionAllowed();
    Capabilities.Level = 0;
    if (Capabilities.CryptoRedirectionCap)
    {
        Capabilities.Level = crypto->Level;
        Capabilities.PinEncryptionBitMask = SupportedPinSchemesOf(crypto->PinEncryptionBitMask);
    }
    TRACE_INFO("Committed " << Capabilities);
}

NimoIoDataSp NimoController::MakeBindResponse() const
{
    MsgSCardBindResponse response;
    response.Add<SCardCapNativeOsSCardSupport>().SupportedReaderCount = static_cast<std::uint16_t>(Readers.size());

    auto& encoding = response.Add<SCardCapStringEncoding>();
    encoding.EncodingTypeBitMask = Capabilities.EncodingTypeBitMask;
    encoding.EncodingData = Capabilities.EncodingData;

    response.Add<SCardCapExtendedCommandSupport>().CommandBitMask = Capabilities.CmdBitMask;
    AddIf<SCardCapReaderPnpSupport>(Capabilities.ReaderPnpCap, response);
    AddIf<SCardCapResourceManagerStatusSupport>(Capabilities.ResourceManagerStatusCap, response);
    AddIf<SCardCapConcurrentProtocolSupport>(Capabilities.ConcurrentProtocolCap, response);
    AddIf<SCardCapReaderInfoSupport>(Capabilities.ReaderInfoCap, response);
    if (Capabilities.CryptoRedirectionCap)
    {
        auto& crypto = response.Add<SCardCapCryptographicRedirectionSupport>();
        crypto.Level = Capabilities.Level;
        crypto.PinEncryptionBitMask = Capabilities.PinEncryptionBitMask;
    }
    TRACE_INFO("Sending " << response);
    return response.ToVcProtocol(Capabilities);
}

void NimoController::SendBindResponse(const NimoIoDataSp& response) const noexcept
{
    TraceExceptions("Sending the bind response", [&] { QueuePacket(response); });
}

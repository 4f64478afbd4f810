#include "crypto/CryptSelector.h"

#include "base/Settings.h"
#include "base/Text.h"
#include "crypto/CardDatabase.h"
#include "crypto/CryptFlags.h"
#include "crypto/PlatformCalls.h"
#include "crypto/csp/CspController.h"
#include "crypto/ksp/KspController.h"
#include "protocol/wire/RequestReader.h"

#include <algorithm>
#include <utility>

namespace
{

// A server at the basic level sends back one provider name only, the one that we reported as the CSP's. If all
// requests for the card are going to its KSP, that name has to be the KSP's.
bool IsKspNamedAsCsp(SelectedProviderType type, std::uint32_t level)
{
    return level == kCryptLevelBasic &&
           (type == SelectedProviderType::KspOnly ||
            (type == SelectedProviderType::Ksp && !Settings::EnableCspOverwriteForCspRequests()));
}

} // namespace

NimoCryptSelector::NimoCryptSelector(NimoDriver& driver)
    : Driver(driver), KspController(lumo::MakeRef<NimoCryptKspController>(Driver, *this)),
      CspController(lumo::MakeRef<NimoCryptCspController>(Driver, *this))
{
    for (auto command = VcCmd::CryptGetKeyContainer; IsCryptVcCmd(command);
         command = static_cast<VcCmd>(static_cast<std::uint8_t>(command) + 1))
    {
        ExtendedReqStates.emplace(command, lumo::MakeRef<ExtendedReqState>(command));
    }
}

NimoCryptSelector::~NimoCryptSelector()
{
    Stop();
}

void NimoCryptSelector::Start()
{
    if (Started)
    {
        return;
    }
    if (Driver.GetCapabilities().PinEncryptionBitMask & kPinEncryptionRsa)
    {
        GeneratePinEncryptionKey();
    }
    TraceExceptions("Starting the KSP controller", [this] { KspController->Start(); });
    TraceExceptions("Starting the CSP controller", [this] { CspController->Start(); });
    Started = true;
}

void NimoCryptSelector::Stop() noexcept
{
    if (!Started)
    {
        return;
    }
    TraceExceptions("Stopping the KSP controller", [this] { KspController->Stop(); });
    TraceExceptions("Stopping the CSP controller", [this] { CspController->Stop(); });
    ResetPinEncryption();
    Started = false;
}

// Cards

void NimoCryptSelector::OnReadersStatus(const lumo::RefPtr<MsgInternalReadersStatus>& status)
{
    for (const ReaderStateSp& reader : UpdateReaders(status->ReaderStates))
    {
        DiscoverCard(*reader);
    }
}

void NimoCryptSelector::OnResourceManagerStopped(const MessageSp& /*cause*/)
{
    ForgetReaders();
}

void NimoCryptSelector::OnResetCryptSubsystem(const MessageSp& /*cause*/)
{
    ForgetReaders();
}

void NimoCryptSelector::OnBindingEnded() noexcept
{
    TraceExceptions("Dropping the KSP worker's queue", [this] { KspController->DropQueued(); });
    TraceExceptions("Dropping the CSP worker's queue", [this] { CspController->DropQueued(); });
}

// Returns the readers that hold a new card.
std::vector<ReaderStateSp> NimoCryptSelector::UpdateReaders(const std::vector<ReaderStateSp>& readers)
{
    lumo::CriticalSectionLock lock(ReaderMapLock);
    const bool initial = std::exchange(AwaitingInitialStatus, false);

    std::vector<ReaderStateSp> withNewCard;
    for (const ReaderStateSp& reader : readers)
    {
        const auto known = ReaderStates.find(reader->Reader);
        const bool hadNoCard = initial || known == ReaderStates.end() || (known->second->State & SCARD_STATE_EMPTY);
        if (hadNoCard && (reader->State & SCARD_STATE_PRESENT))
        {
            withNewCard.push_back(reader);
        }
        ReaderStates.insert_or_assign(reader->Reader, reader);
    }

    const auto unplugged = [&readers](const auto& entry) {
        return std::none_of(readers.begin(), readers.end(),
                            [&entry](const ReaderStateSp& reader) { return reader->Reader == entry.first; });
    };
    std::erase_if(ReaderStates, unplugged);
    std::erase_if(ProviderTypes, unplugged);
    return withNewCard;
}

void NimoCryptSelector::ForgetReaders()
{
    lumo::CriticalSectionLock lock(ReaderMapLock);
    AwaitingInitialStatus = true;
    ReaderStates.clear();
    ProviderTypes.clear();
}

void NimoCryptSelector::DiscoverCard(const ReaderState& reader)
{
    const CardProviders providers = GetCardProviders(reader.ATR);
    ReaderProviders reported;
    reported.Type = SelectProviderType(providers);
    NimoCryptBaseController* controller = GetControllerFor(reported.Type, /*cspOverwrite=*/false);
    if (controller)
    {
        reported.CspProviderName = IsKspNamedAsCsp(reported.Type, Driver.GetCapabilities().Level)
                                       ? providers.KspProviderName
                                       : providers.CspProviderName;
        if (controller == KspController.Get())
        {
            reported.KspProviderName = providers.KspProviderName;
        }
    }
    {
        lumo::CriticalSectionLock lock(ReaderMapLock);
        ProviderTypes[reader.Reader] = reported;
    }

    if (!controller)
    {
        TRACE_WARNING("The card '" << providers.CardName << "' in '" << reader.Reader << "' has no provider");
        return;
    }

    const auto card = lumo::MakeRef<MsgInternalDiscoveredCard>();
    card->Reader = reader.Reader;
    card->ATR = reader.ATR;
    card->CardName = providers.CardName;
    card->SelectedProviderType = reported.Type;
    card->KspProviderName = providers.KspProviderName;
    card->CspProviderName = reported.CspProviderName;
    card->Binding = Driver.GetBindingNumber(); // On the state machine, which alone moves to the next binding.
    controller->PostInternalMessage(card);
}

NimoCryptSelector::CardProviders NimoCryptSelector::GetCardProviders(ByteSpan atr)
{
    CardProviders providers;
    TraceExceptions("Identifying the card", [&] {
        if (atr.empty())
        {
            THROW_WIN32(SCARD_E_INVALID_ATR, "The card has no ATR");
        }
        const UniquePcscContext context = EstablishUserContext();
        providers.CardName = QueryCardName(context.Get(), atr);
        providers.CspProviderName = GetCardTypeProviderName(context.Get(), providers.CardName, kProviderCsp);
        providers.KspProviderName = GetCardTypeProviderName(context.Get(), providers.CardName, kProviderKsp);
    });
    return providers;
}

std::wstring NimoCryptSelector::GetCardTypeProviderName(SCARDCONTEXT context, const std::wstring& cardName,
                                                        DWORD providerId)
{
    std::wstring name;
    TraceExceptions("Looking up a provider", [&] { name = QueryProviderName(context, cardName, providerId); });
    return name;
}

SelectedProviderType NimoCryptSelector::SelectProviderType(const CardProviders& providers)
{
    if (providers.KspProviderName.empty())
    {
        return providers.CspProviderName.empty() ? SelectedProviderType::None : SelectedProviderType::CspOnly;
    }
    if (providers.CspProviderName.empty())
    {
        return SelectedProviderType::KspOnly;
    }
    const std::vector<std::wstring> cspCards = Settings::SmartCardNamesCspOverwrite();
    const bool listed = std::find(cspCards.begin(), cspCards.end(), providers.CardName) != cspCards.end();
    return listed ? SelectedProviderType::Csp : SelectedProviderType::Ksp;
}

// Requests

void NimoCryptSelector::OnCryptRequest(const MsgSCardH2CSp& request)
{
    if (request->Charge.IsRefusal())
    {
        SendErrorResponse(*request, static_cast<std::uint32_t>(NTE_NO_MEMORY));
        return;
    }
    // Its packets were paid for as they came in; what they have been read into is paid for here, before it waits.
    if (const std::size_t parsedSize = request->GetParsedSize();
        !RequestBudget::ChargeGrowth(request->Charge, parsedSize))
    {
        TRACE_ERROR("Refusing " << request->Name << ": it holds " << parsedSize << " bytes once read, and "
                                << RequestBudget::GetHeldBytes() << " bytes are held for requests");
        SendErrorResponse(*request, static_cast<std::uint32_t>(NTE_NO_MEMORY));
        return;
    }
    switch (request->Type)
    {
    case MessageType::CryptGetKeyContainerReq:
    case MessageType::CryptSignHashReq:
    case MessageType::CryptDecryptKeyReq:
    case MessageType::CryptVerifyPinReq:
        RouteByReader(request,
                      ParseContainerName(MessageCast<MsgSCardCryptBaseReq>(*request).FullKeyContainerName).Reader);
        break;
    case MessageType::CryptCreateSecretAgreementReq:
    case MessageType::CryptDestroySecretAgreementReq:
    case MessageType::CryptDeriveKeyReq:
        ForwardToKsp(request);
        break;
    default:
        SendErrorResponse(*request, SCARD_F_INTERNAL_ERROR);
        break;
    }
}

void NimoCryptSelector::OnAuxiliaryCryptRequest(const MsgSCardH2CSp& continuation)
{
    auto& chunk = MessageCast<MsgSCardAuxiliaryCryptBaseReq>(*continuation);
    const NimoIoDataSp whole =
        GetExtendedReqState(chunk.GetOriginalVcCmd())->Assemble(chunk.PacketData, std::move(chunk.Charge), chunk.Piece);
    if (!whole)
    {
        return;
    }

    const MsgSCardH2CSp request = MsgSCardH2C::FactoryFromVcCmd(chunk.GetOriginalVcCmd());
    request->Binding = chunk.Binding;
    request->Charge = std::move(whole->Charge);
    const std::optional<NimoCapabilities> caps = Driver.GetCapabilitiesFor(*request);
    if (!caps)
    {
        TRACE_INFO(request->Name << " is dropped: its binding is over");
        return;
    }
    try
    {
        if (!request->Charge.IsRefusal())
        {
            request->FromVcProtocol(*caps, whole);
        }
    }
    catch (const std::bad_alloc&)
    {
        TRACE_ERROR("Refusing " << request->Name << ": there is no memory to read it");
        request->Charge.Refuse();
    }
    if (request->Charge.IsRefusal())
    {
        // A piece of it never came in: only its head is read, for the answer.
        ReadRefusedHead(*request, *caps, *whole);
    }
    OnCryptRequest(request);
}

lumo::RefPtr<NimoCryptSelector::ExtendedReqState> NimoCryptSelector::GetExtendedReqState(VcCmd command) const
{
    const auto found = ExtendedReqStates.find(command);
    return found != ExtendedReqStates.end() ? found->second : nullptr;
}

NimoCryptSelector::ContainerName NimoCryptSelector::ParseContainerName(std::wstring_view fullName)
{
    const bool namesReader = fullName.starts_with(kReaderPrefix);
    const auto pieces = SplitString(fullName.substr(namesReader ? kReaderPrefix.size() : 0), L'\\');
    if (pieces.size() == 1)
    {
        return namesReader ? ContainerName{pieces[0], {}} : ContainerName{{}, pieces[0]};
    }
    if (pieces.size() == 2 && namesReader)
    {
        return {pieces[0], pieces[1]};
    }
    TRACE_ERROR("'" << fullName << "' is not the name of a key container");
    return {};
}

const std::wstring& NimoCryptSelector::GetKspProviderName(const MsgSCardCryptBaseReq& request,
                                                          std::uint32_t level) noexcept
{
    return level < kCryptLevelKsp ? request.ProviderName : request.KeyStorageProviderName;
}

void NimoCryptSelector::RouteByReader(const MsgSCardH2CSp& request, const std::wstring& reader)
{
    const bool cspOverwrite =
        (MessageCast<MsgSCardCryptBaseReq>(*request).CryptFlagsBitMask & CryptFlag::kCspOverwrite) &&
        Settings::EnableCspOverwriteForCspRequests();

    const std::optional<ReaderProviders> reported = FindProviderType(reader);
    NimoCryptBaseController* const controller = reported ? GetControllerFor(reported->Type, cspOverwrite) : nullptr;
    if (reported && !controller)
    {
        SendErrorResponse(*request, SCARD_E_UNKNOWN_CARD);
    }
    else if (!controller || !NamesReportedProvider(*request, *reported, *controller))
    {
        SendErrorResponse(*request, SCARD_E_UNKNOWN_READER);
    }
    else
    {
        controller->PostRequest(request);
    }
}

// Whatever the reader's route. Only the destruction of a secret opens nothing: it uses the key that made the secret.
void NimoCryptSelector::ForwardToKsp(const MsgSCardH2CSp& request)
{
    if (request->Type != MessageType::CryptDestroySecretAgreementReq)
    {
        const std::wstring reader =
            ParseContainerName(MessageCast<MsgSCardCryptBaseReq>(*request).FullKeyContainerName).Reader;
        const std::optional<ReaderProviders> reported = FindProviderType(reader);
        if (!reported || !NamesReportedProvider(*request, *reported, *KspController))
        {
            SendErrorResponse(*request, SCARD_E_UNKNOWN_READER);
            return;
        }
    }
    KspController->PostRequest(request);
}

bool NimoCryptSelector::NamesReportedProvider(const MsgSCardH2C& request, const ReaderProviders& reported,
                                              const NimoCryptBaseController& controller) const
{
    const std::optional<NimoCapabilities> caps = Driver.GetCapabilitiesFor(request);
    if (!caps)
    {
        return false; // The binding is over, and so the answer goes nowhere.
    }
    const auto& keyRequest = MessageCast<MsgSCardCryptBaseReq>(request);
    const bool toKsp = &controller == KspController.Get();
    const std::wstring& allowed = toKsp ? reported.KspProviderName : reported.CspProviderName;
    const std::wstring& named = toKsp ? GetKspProviderName(keyRequest, caps->Level) : keyRequest.ProviderName;
    if (allowed.empty() || named != allowed)
    {
        TRACE_ERROR("The provider '" << named << "' was not reported for the reader");
        return false;
    }
    return true;
}

void NimoCryptSelector::SendErrorResponse(const MsgSCardH2C& request, std::uint32_t code) const noexcept
{
    TRACE_ERROR("Cannot route " << request << ": " << lumo::Hex(code));
    TraceExceptions("Answering", request.Name, [&] {
        if (const auto response = MessageCast<MsgSCardPrimitiveH2C>(request).CreateResponse(code))
        {
            Driver.SendResponse(request, *response);
        }
    });
}

std::optional<NimoCryptSelector::ReaderProviders> NimoCryptSelector::FindProviderType(const std::wstring& reader)
{
    if (reader.empty())
    {
        return std::nullopt;
    }
    lumo::CriticalSectionLock lock(ReaderMapLock);
    const auto found = ProviderTypes.find(reader);
    return found != ProviderTypes.end() ? std::optional(found->second) : std::nullopt;
}

NimoCryptBaseController* NimoCryptSelector::GetControllerFor(SelectedProviderType type,
                                                             bool cspOverwrite) const noexcept
{
    switch (type)
    {
    case SelectedProviderType::Ksp:
        return cspOverwrite ? CspController.Get() : KspController.Get();
    case SelectedProviderType::KspOnly:
        return KspController.Get();
    case SelectedProviderType::Csp:
    case SelectedProviderType::CspOnly:
        return CspController.Get();
    case SelectedProviderType::None:
        break;
    }
    return nullptr;
}

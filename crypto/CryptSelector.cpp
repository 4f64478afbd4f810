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

constexpr int kEventCountShift = 16;

// The high word of a reader's state counts the cards that came and went.
DWORD EventCountOf(const ReaderState& reader) noexcept
{
    return reader.State >> kEventCountShift;
}

// A card that is put in after the reader was seen empty is new. So is one that took another's place while nobody
// looked, whose reader has counted the events meanwhile, or which has another ATR than the card seen before.
bool IsNewCard(const ReaderState& before, const ReaderState& now) noexcept
{
    if (!(now.State & SCARD_STATE_PRESENT))
    {
        return false;
    }
    return (before.State & SCARD_STATE_EMPTY) || EventCountOf(before) != EventCountOf(now) ||
           ((before.State & SCARD_STATE_PRESENT) && before.ATR != now.ATR);
}

bool IsCardGone(const ReaderState& before, const ReaderState& now) noexcept
{
    return (now.State & SCARD_STATE_EMPTY) && !(before.State & SCARD_STATE_EMPTY);
}

// The service's answers that it knows no such card type, or no provider of that kind for it. Any other failure says
// nothing of the card: the service could not answer now, and the card is looked up again.
bool IsPassingFailure(std::uint32_t code) noexcept
{
    switch (static_cast<LONG>(code))
    {
    case SCARD_E_UNKNOWN_CARD:
    case SCARD_E_INVALID_ATR:
    case ERROR_FILE_NOT_FOUND:
        return false;
    default:
        return true;
    }
}

// Passes on what the query throws, and notes whether it failed for now.
template <class Query>
auto NotingPassingFailure(bool& failed, Query query)
{
    try
    {
        return query();
    }
    catch (const std::exception&)
    {
        failed |= IsPassingFailure(lumo::CodeOfCurrentException(NTE_NO_MEMORY, NTE_FAIL));
        throw;
    }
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
    if (Driver.GetCapabilities().PinEncryptionBitMask & kPinEncryptionRsa)
    {
        AnnouncePinEncryptionKey();
    }
    // Each start does nothing once its worker runs. One that could not be made, as for want of memory, is made at the
    // next commit; meanwhile its requests are refused.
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

// A discovery that fails, for want of memory, leaves its card to be discovered after a pause; the others go ahead.
void NimoCryptSelector::OnReadersStatus(const lumo::RefPtr<MsgInternalReadersStatus>& status)
{
    for (const CardToDiscover& card : UpdateReaders(status->ReaderStates))
    {
        if (!TraceExceptions("Discovering the card in", card.Reader->Reader,
                             [&] { DiscoverCard(*card.Reader, card.Card); }))
        {
            Driver.AskToLookAgain();
        }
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

// Returns the readers that hold a new card, and those whose card could not be looked up or listed last time.
std::vector<NimoCryptSelector::CardToDiscover> NimoCryptSelector::UpdateReaders(
    const std::vector<ReaderStateSp>& readers)
{
    lumo::CriticalSectionLock lock(ReaderMapLock);
    const bool initial = std::exchange(AwaitingInitialStatus, false);

    std::vector<CardToDiscover> toDiscover;
    for (const ReaderStateSp& reader : readers)
    {
        const auto known = initial ? ReaderStates.end() : ReaderStates.find(reader->Reader);
        const bool seen = known != ReaderStates.end() && CardNumbers.contains(reader->Reader);
        std::uint64_t& card = CardNumbers[reader->Reader];
        if (!seen || IsNewCard(*known->second, *reader) || IsCardGone(*known->second, *reader))
        {
            card = ++LastCardNumber;
            if (reader->State & SCARD_STATE_PRESENT)
            {
                toDiscover.push_back({reader, card});
            }
        }
        else if (const auto route = ProviderTypes.find(reader->Reader);
                 (reader->State & SCARD_STATE_PRESENT) &&
                 (route == ProviderTypes.end() || route->second.Card != card || route->second.DiscoverAgain))
        {
            // Also a card whose discovery ran out of memory before it chose a route.
            toDiscover.push_back({reader, card});
        }
        ReaderStates.insert_or_assign(reader->Reader, reader);
    }

    const auto unplugged = [&readers](const auto& entry) {
        return std::none_of(readers.begin(), readers.end(),
                            [&entry](const ReaderStateSp& reader) { return reader->Reader == entry.first; });
    };
    std::erase_if(ReaderStates, unplugged);
    std::erase_if(ProviderTypes, unplugged);
    std::erase_if(CardNumbers, unplugged);
    return toDiscover;
}

void NimoCryptSelector::ForgetReaders()
{
    lumo::CriticalSectionLock lock(ReaderMapLock);
    AwaitingInitialStatus = true;
    ReaderStates.clear();
    ProviderTypes.clear();
    CardNumbers.clear();
}

bool NimoCryptSelector::HoldsCard(const std::wstring& reader, std::uint64_t card)
{
    lumo::CriticalSectionLock lock(ReaderMapLock);
    const auto found = CardNumbers.find(reader);
    return card != 0 && found != CardNumbers.end() && found->second == card;
}

void NimoCryptSelector::OnListingFailed(const std::wstring& reader, std::uint64_t card)
{
    {
        lumo::CriticalSectionLock lock(ReaderMapLock);
        const auto route = ProviderTypes.find(reader);
        if (route == ProviderTypes.end() || route->second.Card != card)
        {
            return;
        }
        route->second.DiscoverAgain = true;
    }
    Driver.AskToLookAgain();
}

void NimoCryptSelector::DiscoverCard(const ReaderState& reader, std::uint64_t card)
{
    const CardProviders providers = GetCardProviders(reader.ATR);
    ReaderProviders reported;
    reported.Card = card;
    reported.DiscoverAgain = providers.Failed;
    reported.Type = providers.Failed ? SelectedProviderType::None : SelectProviderType(providers);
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

    if (providers.Failed)
    {
        TRACE_WARNING("The card in '" << reader.Reader << "' is looked up again after a pause");
        Driver.AskToLookAgain();
        return;
    }
    if (!controller)
    {
        TRACE_WARNING("The card '" << providers.CardName << "' in '" << reader.Reader << "' has no provider");
        return;
    }

    // A card that its worker was never told of is discovered again after a pause.
    bool posted = false;
    TraceExceptions("Handing on the card in", reader.Reader, [&] {
        const auto discovered = lumo::MakeRef<MsgInternalDiscoveredCard>();
        discovered->Reader = reader.Reader;
        discovered->ATR = reader.ATR;
        discovered->CardName = providers.CardName;
        discovered->SelectedProviderType = reported.Type;
        discovered->KspProviderName = providers.KspProviderName;
        discovered->CspProviderName = reported.CspProviderName;
        discovered->Binding = Driver.GetBindingNumber(); // On the state machine, which alone moves to the next binding.
        discovered->Card = card;
        posted = controller->PostInternalMessage(discovered);
    });
    if (!posted)
    {
        OnListingFailed(reader.Reader, card);
    }
}

// A card of which no lookup can tell more has no providers. One whose lookup failed for now is looked up again.
NimoCryptSelector::CardProviders NimoCryptSelector::GetCardProviders(ByteSpan atr)
{
    CardProviders providers;
    TraceExceptions("Identifying the card", [&] {
        if (atr.empty())
        {
            THROW_WIN32(SCARD_E_INVALID_ATR, "The card has no ATR");
        }
        providers.Failed = true; // Without a context nothing could be asked.
        const UniquePcscContext context = EstablishUserContext();
        providers.Failed = false;
        providers.CardName = NotingPassingFailure(providers.Failed, [&] { return QueryCardName(context.Get(), atr); });
        providers.CspProviderName =
            GetCardTypeProviderName(context.Get(), providers.CardName, kProviderCsp, providers.Failed);
        providers.KspProviderName =
            GetCardTypeProviderName(context.Get(), providers.CardName, kProviderKsp, providers.Failed);
    });
    return providers;
}

std::wstring NimoCryptSelector::GetCardTypeProviderName(SCARDCONTEXT context, const std::wstring& cardName,
                                                        DWORD providerId, bool& failed)
{
    std::wstring name;
    TraceExceptions("Looking up a provider", [&] {
        name = NotingPassingFailure(failed, [&] { return QueryProviderName(context, cardName, providerId); });
    });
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

bool NimoCryptSelector::OnCryptRequest(const MsgSCardH2CSp& request)
{
    auto& answerable = MessageCast<MsgSCardPrimitiveH2C>(*request);
    try
    {
        PrepareRefusal(answerable);
    }
    catch (const std::bad_alloc&)
    {
        TRACE_ERROR("Out of memory to take on " << request->Name);
        return false;
    }
    try
    {
        RouteRequest(request);
    }
    catch (const std::bad_alloc&)
    {
        TRACE_ERROR("Refusing " << request->Name << ": out of memory to route it");
        Driver.SendRefusal(answerable);
    }
    return true;
}

// The answer for want of memory, written while a failure to write it only holds the packet back. Nothing is written for
// a request whose binding is over, since its answer would go nowhere.
void NimoCryptSelector::PrepareRefusal(MsgSCardPrimitiveH2C& request) const
{
    if (request.Refusal)
    {
        return;
    }
    if (const std::optional<NimoCapabilities> caps = Driver.GetCapabilitiesFor(request))
    {
        if (const MsgSCardPrimitiveC2HSp response = request.CreateResponse(static_cast<std::uint32_t>(NTE_NO_MEMORY)))
        {
            request.Refusal = response->ToVcProtocol(*caps);
        }
    }
}

void NimoCryptSelector::RouteRequest(const MsgSCardH2CSp& request)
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

bool NimoCryptSelector::OnAuxiliaryCryptRequest(const MsgSCardH2CSp& continuation)
{
    auto& chunk = MessageCast<MsgSCardAuxiliaryCryptBaseReq>(*continuation);
    const lumo::RefPtr<ExtendedReqState> state = GetExtendedReqState(chunk.GetOriginalVcCmd());
    if (chunk.Piece.Of == RequestPiece::Kind::First)
    {
        try
        {
            PrepareWhole(*state, chunk);
        }
        catch (const std::bad_alloc&)
        {
            TRACE_ERROR("Out of memory to take on the first piece of " << chunk.Name);
            return false;
        }
    }
    const NimoIoDataSp whole = state->Assemble(chunk.PacketData, std::move(chunk.Charge), chunk.Piece);
    if (!whole)
    {
        if (!state->IsUnderWay())
        {
            state->Request = nullptr; // Given up, or let go: nobody is answered.
        }
        return true;
    }
    const MsgSCardH2CSp request = std::exchange(state->Request, nullptr);
    if (!request)
    {
        TRACE_ERROR(chunk.Name << " ends a request that was never begun");
        return true;
    }
    request->Charge = std::move(whole->Charge);
    try
    {
        RouteWhole(request, whole, state->CardsAtFirstPiece);
    }
    catch (const std::bad_alloc&)
    {
        TRACE_ERROR("Refusing " << request->Name << ": out of memory to route it");
        Driver.SendRefusal(MessageCast<MsgSCardPrimitiveH2C>(*request));
    }
    return true;
}

// With the first piece: the request that the pieces make, with its head read and its refusal written, so that joining
// and routing the whole can be answered whatever runs out.
void NimoCryptSelector::PrepareWhole(ExtendedReqState& state, const MsgSCardAuxiliaryCryptBaseReq& first)
{
    const MsgSCardH2CSp request = MsgSCardH2C::FactoryFromVcCmd(first.GetOriginalVcCmd());
    request->Binding = first.Binding;
    if (const std::optional<NimoCapabilities> caps = Driver.GetCapabilitiesFor(*request))
    {
        try
        {
            ReadRefusedHead(*request, *caps, *first.PacketData);
        }
        catch (const lumo::Win32Error& error)
        {
            TRACE_ERROR("The head of " << request->Name << " cannot be read: " << error.what());
        }
        PrepareRefusal(MessageCast<MsgSCardPrimitiveH2C>(*request));
    }
    std::map<std::wstring, std::uint64_t> cards;
    {
        lumo::CriticalSectionLock lock(ReaderMapLock);
        cards = CardNumbers;
    }
    state.CardsAtFirstPiece = std::move(cards);
    state.Request = request;
}

void NimoCryptSelector::RouteWhole(const MsgSCardH2CSp& request, const NimoIoDataSp& whole,
                                   const std::map<std::wstring, std::uint64_t>& cardsAtFirstPiece)
{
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
    catch (const std::exception& error)
    {
        TRACE_ERROR("Dropping " << request->Name << ", which cannot be read: " << error.what());
        return;
    }
    if (request->Charge.IsRefusal())
    {
        // A piece of it never came in: only its head is read, for the answer.
        ReadRefusedHead(*request, *caps, *whole);
    }
    else if (HasCardChangedSince(*request, cardsAtFirstPiece))
    {
        SendErrorResponse(*request, SCARD_W_REMOVED_CARD);
        return;
    }
    RouteRequest(request);
}

bool NimoCryptSelector::HasCardChangedSince(const MsgSCardH2C& request,
                                            const std::map<std::wstring, std::uint64_t>& cards)
{
    if (request.Type == MessageType::CryptDestroySecretAgreementReq)
    {
        return false; // It names no key container, and its key is the agreement's.
    }
    const std::wstring reader =
        ParseContainerName(MessageCast<MsgSCardCryptBaseReq>(request).FullKeyContainerName).Reader;
    if (reader.empty())
    {
        return false;
    }
    const auto before = cards.find(reader);
    lumo::CriticalSectionLock lock(ReaderMapLock);
    const auto now = CardNumbers.find(reader);
    if (before == cards.end() || now == CardNumbers.end())
    {
        return (before == cards.end()) != (now == CardNumbers.end()); // The reader came or went meanwhile.
    }
    return before->second != now->second;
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
    auto& keyRequest = MessageCast<MsgSCardCryptBaseReq>(*request);
    const bool cspOverwrite =
        (keyRequest.CryptFlagsBitMask & CryptFlag::kCspOverwrite) && Settings::EnableCspOverwriteForCspRequests();

    const std::optional<Route> route = FindProviderType(reader);
    NimoCryptBaseController* const controller = route ? GetControllerFor(route->Providers.Type, cspOverwrite) : nullptr;
    if (route && !route->CardIsThere)
    {
        SendErrorResponse(*request, SCARD_W_REMOVED_CARD);
    }
    else if (route && !controller)
    {
        SendErrorResponse(*request, SCARD_E_UNKNOWN_CARD);
    }
    else if (!controller || !NamesReportedProvider(*request, route->Providers, *controller))
    {
        SendErrorResponse(*request, SCARD_E_UNKNOWN_READER);
    }
    else
    {
        keyRequest.Card = route->Providers.Card;
        PostRequest(*controller, request);
    }
}

// A request that its worker's queue cannot take is refused, for want of memory or of a worker.
void NimoCryptSelector::PostRequest(NimoCryptBaseController& controller, const MsgSCardH2CSp& request) const
{
    if (!controller.PostRequest(request))
    {
        TRACE_ERROR("Refusing " << request->Name << ": its worker cannot take it");
        Driver.SendRefusal(MessageCast<MsgSCardPrimitiveH2C>(*request));
    }
}

// Whatever the reader's route. Only the destruction of a secret opens nothing: it uses the key that made the secret.
void NimoCryptSelector::ForwardToKsp(const MsgSCardH2CSp& request)
{
    if (request->Type != MessageType::CryptDestroySecretAgreementReq)
    {
        auto& keyRequest = MessageCast<MsgSCardCryptBaseReq>(*request);
        const std::optional<Route> route = FindProviderType(ParseContainerName(keyRequest.FullKeyContainerName).Reader);
        if (route && !route->CardIsThere)
        {
            SendErrorResponse(*request, SCARD_W_REMOVED_CARD);
            return;
        }
        if (!route || !NamesReportedProvider(*request, route->Providers, *KspController))
        {
            SendErrorResponse(*request, SCARD_E_UNKNOWN_READER);
            return;
        }
        keyRequest.Card = route->Providers.Card;
    }
    PostRequest(*KspController, request);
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

// An answer that cannot be made or written gives way to the refusal written with the request.
void NimoCryptSelector::SendErrorResponse(const MsgSCardH2C& request, std::uint32_t code) const noexcept
{
    TRACE_ERROR("Cannot route " << request << ": " << lumo::Hex(code));
    const auto* const answerable = dynamic_cast<const MsgSCardPrimitiveH2C*>(&request);
    bool sent = false;
    TraceExceptions("Answering", request.Name, [&] {
        const MsgSCardPrimitiveC2HSp response = MessageCast<MsgSCardPrimitiveH2C>(request).CreateResponse(code);
        sent = !response || Driver.SendResponse(request, *response);
    });
    if (!sent && answerable)
    {
        Driver.SendRefusal(*answerable);
    }
}

std::optional<NimoCryptSelector::Route> NimoCryptSelector::FindProviderType(const std::wstring& reader)
{
    if (reader.empty())
    {
        return std::nullopt;
    }
    lumo::CriticalSectionLock lock(ReaderMapLock);
    const auto found = ProviderTypes.find(reader);
    if (found == ProviderTypes.end())
    {
        return std::nullopt;
    }
    const auto card = CardNumbers.find(reader);
    return Route{found->second, card != CardNumbers.end() && card->second == found->second.Card};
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

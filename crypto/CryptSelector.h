#pragma once

#include "base/Sync.h"
#include "crypto/DriverLink.h"
#include "crypto/Handles.h"
#include "crypto/RequestPin.h"
#include "protocol/InternalMessages.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class NimoCryptBaseController;

// The front of cryptographic redirection. It chooses a KSP or a CSP for each card that appears, sends each request to
// the worker of that family, joins requests that come in several packets, and holds the key that protects PINs in
// transit. One selector serves all bindings until the driver closes.
class NimoCryptSelector : public lumo::Object
{
public:
    class ExtendedReqState;

    struct ContainerName
    {
        std::wstring Reader;
        std::wstring Container;
    };

    explicit NimoCryptSelector(NimoDriver& driver);
    ~NimoCryptSelector() override;

    // On the state machine, at each commit with cryptographic redirection: the workers start once, and the PIN key is
    // made for the first binding that agrees on encrypted PINs, or for the next one if that failed. Each such commit
    // has the key sent until a binding has been told of it. Without a PIN key or one of its workers the selector still
    // starts, and serves what it can.
    void Start();
    void OnReadersStatus(const lumo::RefPtr<MsgInternalReadersStatus>& status); // Of all readers, not of the changed.
    void OnResourceManagerStopped(const MessageSp& cause);
    void OnResetCryptSubsystem(const MessageSp& cause);

    // On the state machine, once the controller has sent the PIN key to the binding that it was posted for. No binding
    // after it is sent the key again.
    bool WasPinKeyAnnounced() const noexcept { return PinKeyAnnounced; }
    void OnPinKeyAnnounced() noexcept;

    // On the state machine, once a binding has ended: what the workers have queued is let go at once, since nobody
    // would hear of it. A secret that the server agreed stays.
    void OnBindingEnded() noexcept;

    // Once the state machine and the dispatcher have stopped. Drops the queued operations, and lets a running one
    // finish without the driver.
    void Stop() noexcept;
    bool IsStarted() const noexcept { return Started; }

    // On the dispatcher, whether or not the selector has started. Each request that is taken on is answered once, by
    // its worker or here, with the refusal written as it was taken on should memory run out later. False when there
    // was no memory to take it on: the dispatcher then refuses it and hands it on again.
    bool OnCryptRequest(const MsgSCardH2CSp& request);
    bool OnAuxiliaryCryptRequest(const MsgSCardH2CSp& continuation);
    lumo::RefPtr<ExtendedReqState> GetExtendedReqState(VcCmd command) const;

    // Any thread. Whether the card that the selector numbered so is still in the reader, as far as the readers statuses
    // taken in so far tell. A request or a listing of a card that has left, or has been replaced, is for nobody.
    bool HoldsCard(const std::wstring& reader, std::uint64_t card);

    // On the workers. A listing that failed is made again, while its card is there: at the next readers status, or
    // once the reader monitor has paused without one.
    void OnListingFailed(const std::wstring& reader, std::uint64_t card);

    // On the workers. Both give the plaintext as it is, without adding a terminator, and throw only Win32Error.
    lumo::SecretVector<std::uint8_t> DecryptPinToBytes(const RequestPin& pin);
    lumo::SecretVector<wchar_t> DecryptPinToString(const RequestPin& pin);

    // Takes "\\.\reader\container", either part alone, or a bare container. Anything else gives two empty names.
    static ContainerName ParseContainerName(std::wstring_view fullName);

    // The field that names the KSP depends on the level of the request's binding.
    static const std::wstring& GetKspProviderName(const MsgSCardCryptBaseReq& request, std::uint32_t level) noexcept;

    static constexpr std::wstring_view kReaderPrefix = LR"(\\.\)";

private:
    // What cannot be found is empty. A lookup that failed, rather than found nothing, is to be made again.
    struct CardProviders
    {
        std::wstring CardName;
        std::wstring CspProviderName;
        std::wstring KspProviderName;
        bool Failed = false;
    };

    // The route of a reader's requests, and the only providers that they may open: those that the card's report names.
    // Otherwise a server could have us load and use any provider on the machine.
    struct ReaderProviders
    {
        SelectedProviderType Type = SelectedProviderType::None;
        std::wstring KspProviderName; // Empty unless the KSP serves the card.
        std::wstring CspProviderName; // As reported, which at the basic level may be the KSP's.
        std::uint64_t Card = 0;       // The card that the route was chosen for.
        bool DiscoverAgain = false;   // The lookup or the listing failed, and is made again at the next status.
    };

    // The route of a reader's requests, and whether its card is still there.
    struct Route
    {
        ReaderProviders Providers;
        bool CardIsThere;
    };

    struct CardToDiscover
    {
        ReaderStateSp Reader;
        std::uint64_t Card;
    };

    std::vector<CardToDiscover> UpdateReaders(const std::vector<ReaderStateSp>& readers);
    void ForgetReaders();
    void DiscoverCard(const ReaderState& reader, std::uint64_t card);
    static CardProviders GetCardProviders(ByteSpan atr);
    static std::wstring GetCardTypeProviderName(SCARDCONTEXT context, const std::wstring& cardName, DWORD providerId,
                                                bool& failed);
    static SelectedProviderType SelectProviderType(const CardProviders& providers);

    void PrepareRefusal(MsgSCardPrimitiveH2C& request) const;
    void PrepareWhole(ExtendedReqState& state, const MsgSCardAuxiliaryCryptBaseReq& first);
    void RouteWhole(const MsgSCardH2CSp& request, const NimoIoDataSp& whole,
                    const std::map<std::wstring, std::uint64_t>& cardsAtFirstPiece);
    void RouteRequest(const MsgSCardH2CSp& request);
    bool HasCardChangedSince(const MsgSCardH2C& request, const std::map<std::wstring, std::uint64_t>& cards);
    void RouteByReader(const MsgSCardH2CSp& request, const std::wstring& reader);
    void ForwardToKsp(const MsgSCardH2CSp& request);
    void PostRequest(NimoCryptBaseController& controller, const MsgSCardH2CSp& request) const;
    void SendErrorResponse(const MsgSCardH2C& request, std::uint32_t code) const noexcept;
    std::optional<Route> FindProviderType(const std::wstring& reader); // Nothing for an empty name.
    bool NamesReportedProvider(const MsgSCardH2C& request, const ReaderProviders& reported,
                               const NimoCryptBaseController& controller) const;
    NimoCryptBaseController* GetControllerFor(SelectedProviderType type, bool cspOverwrite) const noexcept;

    void AnnouncePinEncryptionKey() noexcept;
    void GeneratePinEncryptionKey() noexcept;
    void ResetPinEncryption() noexcept;
    void ReleasePinEncryptionKey() noexcept;
    static std::wstring PublicBlobToPem(ByteSpan rsaPublicBlob);
    static lumo::SecretVector<std::uint8_t> DecryptPin(BCRYPT_KEY_HANDLE key, const RequestPin& pin);
    static Bytes DecodeBase64(const PinText& text);

    const DriverLink Driver;
    const lumo::RefPtr<NimoCryptBaseController> KspController;
    const lumo::RefPtr<NimoCryptBaseController> CspController;
    std::atomic<bool> Started{false};

    // One for each crypto command, made with the selector so that joining a piece never fails to find its state. The
    // states are the dispatcher's alone.
    std::map<VcCmd, lumo::RefPtr<ExtendedReqState>> ExtendedReqStates;

    // Guards the next five. The dispatcher needs it for routing, so nothing slow may run under it.
    lumo::CriticalSection ReaderMapLock;
    bool AwaitingInitialStatus = true;
    std::map<std::wstring, ReaderStateSp> ReaderStates;
    std::map<std::wstring, ReaderProviders> ProviderTypes; // An entry outlasts its card, until the next comes.

    // The card in each reader, by a number that is new whenever a card comes or goes, so that nothing meant for one
    // card reaches the card that takes its place. Zero is no card's.
    std::map<std::wstring, std::uint64_t> CardNumbers;
    std::uint64_t LastCardNumber = 0;

    // Guards the handles, which a commit may make while the workers run, and has the workers take turns with the key.
    static constexpr std::uint32_t PinKeyBits = 2048;
    lumo::CriticalSection PinLock;
    UniqueBCryptAlgorithm PinAlgorithm;
    UniqueBCryptKey PinKey;

    // The state machine's, like the commits that make the key and the handler that sends it. Stop clears them once the
    // machine has stopped.
    std::wstring PinPublicKey; // Empty until the key exists.
    bool PinKeyAnnounced = false;
};

// Joins the pieces of one command's split request: the first whole, the others without their headers.
class NimoCryptSelector::ExtendedReqState : public lumo::Object
{
public:
    explicit ExtendedReqState(VcCmd command) noexcept;

    // The whole request once its last piece is in, and null otherwise. The first piece's packet becomes the start of
    // the whole, which carries the charges of all the pieces. It is a refusal if one of them was, or if there was no
    // memory to join a piece: then it ends at once, and the pieces after it find nothing to continue.
    NimoIoDataSp Assemble(const NimoIoDataSp& packet, RequestCharge charge, const RequestPiece& piece);

    const VcCmd CryptVcCmd;
    const VcCmd AuxiliaryVcCmd;

    // The card in each reader when the first piece came, by the selector's numbers. The server sent the request for
    // those cards, and the one that it names may have been replaced before the last piece was in.
    std::map<std::wstring, std::uint64_t> CardsAtFirstPiece;

    // Made with the first piece, with its refusal: the request that the whole is read into.
    MsgSCardH2CSp Request;

    bool IsUnderWay() const noexcept { return MoreChunks; }

private:
    void BeginRequest(const NimoIoDataSp& packet);
    bool AppendChunk(const NimoIoData& packet); // False when there was no memory for it.
    NimoIoDataSp FinishRequest();
    const wchar_t* GetRequestName() const noexcept;

    bool MoreChunks = false;    // A split request is under way.
    NimoIoDataSp AssembledData; // Null while under way: the request was given up, and its pieces are skipped.
};

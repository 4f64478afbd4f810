// Plays a whole session, from open to close, against the loaded library. DriverInput.h describes the inputs.
//
// The driver comes to rest after each step, so that an input takes the same path whenever it runs. The library stays
// loaded throughout, since libFuzzer keeps pointers to its counters. So tracing stays off: the driver registers for it
// only once. What is awaited in vain ends in libFuzzer's -timeout.

#include "standin/card/providers/Providers.h"
#include "standin/cng/Control.h"
#include "standin/engine/Server.h"
#include "standin/posix/Control.h"
#include "tests/fuzz/Check.h"
#include "tests/fuzz/DriverInput.h"
#include "tests/support/ScopedSettings.h"

#include <algorithm>
#include <utility>

using namespace standin;
using namespace driver_input;

namespace
{

constexpr std::uint32_t kPacketLimit = 200;

template <class Condition>
void Await(const Condition& holds)
{
    while (!holds())
    {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// What is too slow to make for each input.
struct Rig
{
    Rig()
    {
        Registry.Set(L"MaxVdPacketDataSize", kPacketLimit);
        Registry.Set(L"EnableCspOverwriteForCspRequests", 1);
        providers::RegisterCsp();

        CngRepeatRsaKey(true);
        Keys = {MakeKey(L"R", AT_KEYEXCHANGE), MakeKey(L"S", 0, BCRYPT_ECDSA_P256_ALGORITHM),
                MakeKey(L"D", 0, BCRYPT_ECDH_P256_ALGORITHM)};
        Keys[1].AssociatedEcdhContainer = Keys[2].Container;

        // Kept mapped, or each discovery would load it anew.
        Check(LoadLibraryExW(kCardModuleName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr, "a card module");
        Host.Load();
    }

    ScopedSettings Registry;
    std::vector<TokenKey> Keys;
    Engine Host;
};

// Never destroyed: libFuzzer reads the counters while the process exits.
Rig& GetRig()
{
    static Rig* const rig = new Rig;
    return *rig;
}

// The server's end. It checks how the driver frames its messages, and learns the identifiers that it hands out.
class Listener
{
public:
    void OnPacket(ByteSpan packet)
    {
        const std::lock_guard lock(Lock);
        Check(packet.size() >= wire::kHeaderSize && wire::NumberAt(packet, 0, 2) == packet.size(), "a true length");
        const std::uint8_t command = packet[2];
        const bool more = (packet[3] & wire::kMoreFragments) != 0;
        Check(wire::IsSplittable(command) ? packet.size() <= kPacketLimit : !more, "packets within the limit");
        Check(Unfinished.value_or(command) == command, "no packet in the middle of another message");
        Unfinished = more ? std::optional(command) : std::nullopt;

        switch (command ^ wire::kFromClient)
        {
        case wire::EstablishContext::kCommand:
            ++ContextAnswers;
            return Learn(kContext, packet, &wire::ContextResponse::Context);
        case wire::Connect::kCommand:
            return Learn(kCard, packet, &wire::ConnectResponse::Card);
        case wire::CreateSecretAgreement::kCommand:
            return Learn(kSecret, packet, &wire::SecretResponse::Secret);
        default:
            return;
        }
    }

    Bytes WithIdentifiers(ByteSpan input)
    {
        const std::lock_guard lock(Lock);
        Bytes packet(input.begin(), input.end());
        for (std::size_t i = 0; i + 4 <= packet.size(); ++i)
        {
            const auto known = Identifiers.find(wire::NumberAt(packet, i, 4) - packet[i]);
            if (known != Identifiers.end())
            {
                Bytes number;
                wire::AppendNumber(number, known->second[packet[i] % known->second.size()], 4);
                std::ranges::copy(number, &packet[i]);
            }
        }
        return packet;
    }

    std::atomic<unsigned> ContextAnswers = 0;

private:
    template <class Response>
    void Learn(std::uint32_t kind, ByteSpan packet, std::uint32_t Response::*identifier)
    {
        wire::Layout layout;
        if ((packet[3] & wire::kHasId) != 0)
        {
            layout.Id = wire::NumberAt(packet, wire::kHeaderSize, 4);
        }
        Response response;
        wire::Decode({Bytes(packet.begin(), packet.end())}, layout, response);
        if (response.Result == 0)
        {
            Identifiers[kind].push_back(response.*identifier);
        }
    }

    std::mutex Lock;
    std::optional<std::uint8_t> Unfinished;
    std::map<std::uint32_t, std::vector<std::uint32_t>> Identifiers;
};

class Session
{
public:
    explicit Session(std::uint8_t options)
    {
        service::RegisterCardType({L"Both", AtrOf(0), kCspName, kKspName, kCardModuleName});
        service::RegisterCardType({L"CSP", AtrOf(1), kCspName});
        for (std::size_t i = 0; i < kReaders.size(); ++i)
        {
            ToggleReader(i);
        }
        Host.Options.Writes = (options & kClassicWrites) != 0 ? WriteOffer::Classic : WriteOffer::Queued;
        Host.Options.CryptographicRedirection = (options & kCryptoForbidden) == 0;
        Host.SetReceiver([this](ByteSpan packet) { Server.OnPacket(packet); });
        Host.Open();
        ComeToRest();
    }

    void Take(Step step, ByteSpan operand)
    {
        const std::size_t number = operand.empty() ? 0 : operand[0];
        const std::size_t reader = number % kReaders.size();
        switch (step)
        {
        case Step::HastyPacket:
            return Send(operand);
        case Step::Flood:
            Flood(operand);
            break;
        case Step::ToggleReader:
            ToggleReader(reader);
            break;
        case Step::ToggleCard:
        case Step::ToggleForeignTransaction:
        case Step::ResetCard:
            TouchCard(step, reader);
            break;
        case Step::StopService:
            service::Stop();
            break;
        case Step::ToggleRefusal:
            Refusing = !Refusing;
            Refusing ? Host.RefuseWrites() : Host.AcceptWrites();
            break;
        case Step::FailServiceCall:
            service::Fail(kServiceCalls[number % std::size(kServiceCalls)], SCARD_F_COMM_ERROR);
            break;
        case Step::FailProviderCall:
            FailProviderCall(number);
            break;
        case Step::CheckRecovery:
            CheckRecovery();
            break;
        default:
            Send(operand);
            break;
        }
        ComeToRest();
    }

    void Close()
    {
        // A crypto worker may be waiting for the card, and close waits for the worker.
        EndForeignTransactions();
        Check(Host.Close() == host::kSuccess, "a close without failure");
        Await([] { return posix::CountBusyThreads() == 0; });

        Check(service::CountOpen() == service::OpenCounts{}, "nothing open in the service");
        Check(providers::CountOpen() == providers::OpenCounts{}, "nothing open in the providers, and no PIN set");
        Check(GetCngCounts() == CngAtStart, "nothing open in BCrypt and CryptoAPI");
        Check(posix::CountOpenHandles() == KernelHandlesAtStart, "no kernel handle left open");
        for (const std::string& fault : Host.TakeFaults())
        {
            Check(false, ("not this: " + fault).c_str());
        }

        Host.SetReceiver(nullptr);
        Host.AcceptWrites();
        service::Reset();
        providers::Reset();
    }

private:
    // None that gives something back, since nobody could make up for its failure.
    static constexpr service::Api kServiceCalls[] = {
        service::Api::EstablishContext, service::Api::ListReaders,
        service::Api::ListCards,        service::Api::GetCardTypeProviderName,
        service::Api::GetReaderIcon,    service::Api::Connect,
        service::Api::Reconnect,        service::Api::BeginTransaction,
        service::Api::EndTransaction,   service::Api::Transmit,
    };

    static void FailProviderCall(std::size_t number)
    {
        using enum providers::Api;
        constexpr providers::Api kCalls[] = {
            OpenStorageProvider, EnumKeys,          OpenKey,         ImportKey,
            GetProperty,         SignHash,          Decrypt,         SecretAgreement,
            DeriveKey,           CspAcquireContext, CspGetProvParam, CspGetUserKey,
            CspGetKeyParam,      CspDecrypt,        CspCreateHash,   CspSetHashParam,
            CardAcquireContext,  CspSignHash,       CardReadFile,
        };
        providers::Fail(kCalls[number % std::size(kCalls)], NTE_FAIL);
    }

    static Bytes AtrOf(std::size_t reader) { return {0x3B, 0x01, static_cast<std::uint8_t>(reader)}; }

    // Until each of the driver's threads waits, for another or in the service.
    void ComeToRest()
    {
        Await([] {
            const std::size_t blocked = service::CountBlocked();
            return posix::CountBusyThreads() == blocked;
        });
        Host.Poll();
    }

    void Send(ByteSpan packet)
    {
        Host.Deliver(Server.WithIdentifiers(packet.first(std::min<std::size_t>(packet.size(), UINT16_MAX))));
    }

    void Flood(ByteSpan start)
    {
        if (std::exchange(Flooded, true))
        {
            return;
        }
        Bytes packet(start.begin(), start.end());
        packet.resize(UINT16_MAX);
        wire::SetLength(packet);
        for (int i = 0; i < 18; ++i)
        {
            Host.Deliver(packet);
        }
    }

    void ToggleReader(std::size_t reader)
    {
        if (std::exchange(Plugged[reader], !Plugged[reader]))
        {
            service::UnplugReader(kReaders[reader]);
            return;
        }
        // No icon, one that is sent as it is, and one that is compressed.
        service::PlugReader({.Name = kReaders[reader], .Icon = Bytes(reader * 3000)});
        TouchCard(Step::ToggleCard, reader);
    }

    void TouchCard(Step step, std::size_t reader)
    {
        const wchar_t* const name = kReaders[reader];
        if (!Plugged[reader])
        {
            return;
        }
        if (step == Step::ResetCard)
        {
            service::ResetCard(name);
        }
        else if (step == Step::ToggleForeignTransaction)
        {
            if (!service::BeginForeignTransaction(name))
            {
                service::EndForeignTransaction(name);
            }
        }
        else if (service::FindCard(name))
        {
            service::RemoveCard(name);
        }
        else
        {
            service::InsertCard(name, MakeCard({.Keys = GetRig().Keys, .DefaultContainer = L"S"}, {AtrOf(reader)}));
        }
    }

    void EndForeignTransactions()
    {
        for (std::size_t i = 0; i < kReaders.size(); ++i)
        {
            if (Plugged[i])
            {
                service::EndForeignTransaction(kReaders[i]);
            }
        }
    }

    void CheckRecovery()
    {
        EndForeignTransactions();
        Refusing = false;
        Host.AcceptWrites();
        Send(wire::Encode(wire::BindRequest{}, {}));
        Send(wire::Encode(wire::BindCommit{}, {}));
        ComeToRest();
        Await([] {
            const service::OpenCounts open = service::CountOpen();
            return open.Handles == 0 && open.Transactions == 0;
        });

        const unsigned answers = Server.ContextAnswers;
        Send(wire::Encode(wire::EstablishContext{}, {}));
        Await([&] { return Host.Poll() == host::kSuccess && Server.ContextAnswers > answers; });
    }

    Engine& Host = GetRig().Host;
    const CngCounts CngAtStart = GetCngCounts();
    const std::size_t KernelHandlesAtStart = posix::CountOpenHandles();
    Listener Server;
    std::array<bool, kReaders.size()> Plugged{};
    bool Refusing = false;
    bool Flooded = false;
};

} // namespace

// A session frees far less than this, and memory that is used again soon costs no page faults.
extern "C" const char* __asan_default_options() // NOLINT(bugprone-reserved-identifier)
{
    return "quarantine_size_mb=32";
}

// libFuzzer passes over arguments that begin with two dashes.
extern "C" int LLVMFuzzerInitialize(int* count, char*** arguments)
{
    const Rig& rig = GetRig();
    constexpr std::string_view kFlag = "--write-seeds=";
    for (const std::string_view argument : std::span(*arguments, *count))
    {
        if (argument.starts_with(kFlag))
        {
            WriteSeeds(argument.substr(kFlag.size()), rig.Keys[0]);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    Session session(data[0]);
    for (ByteSpan rest(data + 1, size - 1); !rest.empty();)
    {
        const auto separator = std::search(rest.begin(), rest.end(), kSeparator.begin(), kSeparator.end());
        if (const ByteSpan step(rest.begin(), separator); !step.empty())
        {
            session.Take(Step{step[0]}, step.subspan(1));
        }
        rest = {separator == rest.end() ? separator : separator + kSeparator.size(), rest.end()};
    }
    session.Close();
    return 0;
}

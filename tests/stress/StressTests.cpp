// Everything at once, against the loaded library. A cycle loads and opens it, lives through a few bindings and unloads.
// Desk.h is the world, Clients.h what the server's applications do, and Binding.h the rules that each request is owed;
// the rules about the whole desk are checked here, once it is quiet.

#include "standin/cng/Control.h"
#include "tests/stress/Clients.h"
#include "tests/stress/Crowd.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/PatienceNotes.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <charconv>
#include <fstream>
#include <iostream>
#include <set>

using namespace standin;
using namespace std::chrono_literals;

namespace stress
{
namespace
{

constexpr const char* kUsage =
    R"(Usage: stress_tests [--seed N] [--seconds N | --cycles N] [--leave-out PARTS] [--trace FILE]
  --seed N           the seed of the first cycle; each further cycle takes the next number (default: random)
  --seconds N        start cycles for that long (default: 15)
  --cycles N         run that many open-to-unload cycles, however long they take
  --leave-out PARTS  parts of the world to leave out, separated by commas: mistakes (unknown identifiers),
                     refusals (a disposition that the service refuses), bystanders (a disconnect under another
                     handle's transaction), begins (two at once), failures (failing calls), givebacks (their failing
                     disconnects and releases), agreements, swaps (a
                     card put in for another, also unseen), listings (a listing that fails as a reader goes), hub
                     (readers that keep coming and going), uninvited (crypto requests without crypto), pinkeys (each
                     binding offers both kinds of PIN), removals, resets, unplugs, stops (of the service), restarts
                     (quick ones), pulled, replugged, slow (the sequences played out step by step), memory
                     (allocations refused on the driver's threads, where the build's allocator reaches them) and
                     threads (those refusals on the threads that the driver makes, leaving the pool's)
  --trace FILE       trace every cycle, and write the driver's trace of a cycle that fails to the file
)";

struct
{
    std::uint32_t Seed = std::random_device()();
    std::uint32_t Seconds = 15;
    std::uint32_t Cycles = 0;
    std::string TraceFile;
} Plan;

// Open and close have no deadline of their own.
class Watchdog
{
public:
    explicit Watchdog(std::uint32_t seed)
        : Thread(std::async(std::launch::async, [seed, done = Done.get_future()] {
              if (done.wait_for(3min) == std::future_status::timeout)
              {
                  std::cerr << "The cycle with --seed " << seed << " hangs" << std::endl;
                  std::abort();
              }
          }))
    {
    }

    ~Watchdog() { Done.set_value(); }

private:
    std::promise<void> Done;
    std::future<void> Thread;
};

const service::Filter kServersContexts{service::Api::EstablishContext,
                                       [](const auto& call) { return call.Numbers[0] == SCARD_SCOPE_SYSTEM; }};

// A call of the server's, never one that the driver makes for itself: close would have to wait for that.
service::Filter PickServersCall(Dice& dice)
{
    using service::Api;
    return dice.OneOf<service::Filter>({
        kServersContexts,
        {Api::Connect, [](const auto& call) { return call.Numbers[1] == wire::kProtocolT1; }},
        Api::BeginTransaction,
        Api::Transmit,
    });
}

class Stress : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        providers::Reset();
        Machine.emplace();
    }

    void RunCycle(std::uint32_t seed)
    {
        SCOPED_TRACE("The cycle with --seed " + std::to_string(seed));
        const Watchdog watchdog(seed);
        const CngCounts cngAtStart = GetCngCounts();
        Chance = Dice(seed);

        // A trace reads much that is otherwise left alone, on every thread.
        std::optional<TraceCapture> trace;
        if ((Chance.OneIn(8) || !Plan.TraceFile.empty()) && TraceCapture::kAvailable)
        {
            trace.emplace();
        }
        Load.emplace();
        try
        {
            OpenAndBind();
        }
        catch (const std::exception& broken)
        {
            ADD_FAILURE() << "Broken rule, " << broken.what() << "; replay with --seed " << seed;
        }
        Machine->Calm();

        Unload();
        EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
        EXPECT_EQ(GetCngCounts(), cngAtStart);
        if (trace && !Plan.TraceFile.empty() && HasFailure())
        {
            std::ofstream file(Plan.TraceFile);
            for (const std::wstring& text : trace->GetTexts())
            {
                file << std::string(text.begin(), text.end()) << '\n';
            }
        }
    }

    std::size_t Bindings = 0;
    std::size_t Answers = 0;

private:
    void OpenAndBind()
    {
        service::Start();
        Machine->Restore();
        Configure();
        Engine.Open();
        Engine.StartPolling();
        if (Chance.OneIn(8))
        {
            CloseEarly();
            return;
        }

        Bind();
        for (auto more = Chance.Between(0, 2);; --more)
        {
            CheckFreshStart();
            Work();
            if (more == 0)
            {
                break;
            }
            Interrupt([this] { Bind(); });
        }
        Interrupt(nullptr);
    }

    void Configure()
    {
        const std::uint32_t packetLimit = Chance.OneOf({64, 67, 255, 2043});
        Registry.Set(L"MaxVdPacketDataSize", packetLimit);
        Server.SetResponseLimit(packetLimit);

        Engine.Options.Writes = Chance.OneOf({WriteOffer::Queued, WriteOffer::Classic});
        const std::uint32_t refusalOdds = Chance.OneOf({8, 50, 1000});
        const host::Status refusal = Chance.OneOf({host::kEngineBusy, host::kEngineQueueFull});
        // The dice need no lock as long as the driver writes on one thread at a time, as it must.
        Engine.SetWritePolicy([=, dice = Chance.Fork()](WriteStep) mutable {
            return dice.OneIn(refusalOdds) ? refusal : host::kSuccess;
        });
    }

    // Each binding may agree on anything.
    wire::Capabilities MakeOffer()
    {
        wire::Capabilities offer = wire::PcscCapabilities();
        if (!Chance.OneIn(3))
        {
            const auto pins = Chance.OneOf<std::uint16_t>(
                {wire::kClearPin, wire::kRsaEncryptedPin, wire::kClearPin | wire::kRsaEncryptedPin});
            offer = wire::CryptoCapabilities(Chance.Between(1, 3),
                                             Omits("pinkeys") ? wire::kClearPin | wire::kRsaEncryptedPin : pins);
        }
        offer.Concurrent = !Chance.OneIn(3);
        return offer;
    }

    void Bind()
    {
        Link = std::make_shared<Binding>(Server, MakeOffer(), *Load);
        Told.clear();
        ToldCards.clear();
        ++Bindings;
    }

    // What the driver has told the server of the readers and their cards so far in this binding.
    void Absorb()
    {
        for (const wire::ReadersStatus& status : Server.TakeAll<wire::ReadersStatus>())
        {
            for (const wire::ReaderRecord& reader : status.Readers)
            {
                if (reader.Change == wire::ReaderChange::Unplugged)
                {
                    Told.erase(reader.Name);
                }
                else
                {
                    Told[reader.Name] = reader;
                }
            }
        }
        for (const wire::KeyContainersStatus& status : Server.TakeAll<wire::KeyContainersStatus>())
        {
            ToldCards[status.Reader] = status.Atr;
        }
    }

    std::string DescribeCard(const Bytes& atr) const
    {
        for (std::size_t card = 0; card < Machine->Cards.size(); ++card)
        {
            if (Machine->Cards[card].Card.Atr == atr)
            {
                return "of card " + std::to_string(card);
            }
        }
        return atr.empty() ? "missing" : "of no card";
    }

    static std::string Describe(const std::set<std::wstring>& readers)
    {
        std::string text = "readers";
        for (const std::wstring& reader : readers)
        {
            text += " '" + Narrow(reader) + "'";
        }
        return text;
    }

    static std::string Narrow(const std::wstring& text) { return {text.begin(), text.end()}; }

    std::set<std::wstring> ToldReaders() const
    {
        std::set<std::wstring> readers;
        for (const auto& entry : Told)
        {
            if (!entry.first.starts_with(LR"(\\?PnP?)"))
            {
                readers.insert(entry.first);
            }
        }
        return readers;
    }

    // Once the desk is quiet, the server knows its readers and cards, within a moment of the service's list settling.
    void CheckTold()
    {
        const std::set<std::wstring> readers = Machine->ListReaders();
        Require(WaitUntil([&] {
                    Absorb();
                    return ToldReaders() == readers;
                }),
                rule::kReadersTold,
                "the server was told of " + Describe(ToldReaders()) + " where the service has " + Describe(readers));
        for (const Seat& seat : Machine->Seats)
        {
            const std::wstring& reader = seat.Reader.Name;
            const std::optional<std::size_t> card = Machine->CardIn(reader);
            Require(WaitUntil([&] {
                        Absorb();
                        return ((Told[reader].State & SCARD_STATE_PRESENT) != 0) == card.has_value() &&
                               (!card || Told[reader].Atr == Machine->Cards[*card].Card.Atr);
                    }),
                    rule::kReadersTold, "the server was not told of the card in a reader");
            if (Link->Agreed.Crypto && card)
            {
                Require(WaitUntil([&] {
                            Absorb();
                            return ToldCards[reader] == Machine->Cards[*card].Card.Atr;
                        }),
                        rule::kCardsTold,
                        "the last key-container report of " + Narrow(reader) + " is " +
                            DescribeCard(ToldCards[reader]) + ", not of card " + std::to_string(*card));
            }
        }
    }

    // Nothing that a binding opened outlives it but the agreements whose identifiers the server has.
    void CheckNothingLeft()
    {
        const std::ptrdiff_t most = Load->Agreements;
        const std::ptrdiff_t least = most - Load->Destroying;
        std::ptrdiff_t secrets = 0;
        const bool asKnown = providers::WaitUntil([&](const providers::OpenCounts& open) {
            secrets = static_cast<std::ptrdiff_t>(open.Secrets);
            return secrets <= most && secrets >= least;
        });
        Require(asKnown, rule::kNothingLeft,
                secrets > most ? "an agreement outlives what the server knows of it"
                               : "an agreement that the server holds is gone");
        Require(PinCountsOf(Machine->Cards[Desk::kStranger].Card).Wrong == 0, rule::kPinForItsCard,
                "the stranger card was presented another card's PIN");
    }

    // While the monitor, the state machine or the crypto workers are starting.
    void CloseEarly()
    {
        const std::uint32_t stage = Chance.Between(0, 2);
        if (stage == 1)
        {
            Server.Send(wire::BindRequest{MakeOffer()});
        }
        else if (stage == 2)
        {
            Server.Bind(MakeOffer());
            Server.Send(wire::EstablishContext{});
        }
    }

    // Whatever befell the binding before, nothing of it is left, and every card is reported and works.
    void CheckFreshStart()
    {
        RestoreMachine();
        RoundTrip();
        CheckTold();

        // The monitor keeps a context, and so does the KSP's worker.
        Require(WaitUntil([] { return service::CountOpen().Contexts <= 2; }), rule::kNothingLeft,
                "a context outlives its binding");
        CheckCardsWork();
    }

    void CheckCardsWork()
    {
        Require(WaitUntil([] { return service::CountOpen().Transactions == 0; }), rule::kNothingLeft,
                "a transaction holds a card");
        Require(WaitUntil([] { return service::CountOpen().Handles == 0; }), rule::kNothingLeft,
                "a card handle is left open");
        Require(WaitUntil([] { return providers::CountOpen().Pins == 0; }), rule::kNothingLeft, "a PIN stays set");
        CheckNothingLeft();
        for (const Seat& seat : Machine->Seats)
        {
            UsePcsc(*Link, *Machine, seat, Chance);
            if (Link->Agreed.Crypto)
            {
                UseCrypto(*Link, *Machine, seat, Chance);
            }
        }
    }

    unsigned CountPresentedPins() const
    {
        unsigned presented = 0;
        for (const DeskCard& card : Machine->Cards)
        {
            presented += PinCountsOf(card.Card).Presented;
        }
        return presented;
    }

    void RestoreMachine()
    {
        service::Start();
        Desk::AwaitMonitor();
        Machine->Restore();
        Desk::AwaitMonitor();
    }

    // The binding outlasts all of this, so every request is owed its answer.
    void Work()
    {
        const unsigned presented = CountPresentedPins();
        Link->Rough = Chance.OneIn(2);
        {
            Crowd crowd(*Link, *Machine, Chance);
            crowd.AwaitAnswers(Chance.Between(10, 100));
            if (Chance.OneIn(3))
            {
                BeginForeignTransaction(crowd);
                EndForeignTransaction();
            }
            if (Link->Rough)
            {
                Disturb(crowd);
            }
            crowd.AwaitAnswers(Chance.Between(10, 100));
            crowd.Finish();
        }
        Machine->Calm();
        if (Link->Rough)
        {
            // The desk as the disturbance left it, before it is put right.
            service::Start();
            Desk::AwaitMonitor();
            CheckTold();
            RestoreMachine();
        }

        // After this answer the state machine has handled all of the monitor's reports.
        RoundTrip();
        Link->Rough = false;
        Require(Link->Agreed.Crypto || CountPresentedPins() == presented, rule::kNoCryptoWithout,
                "a PIN was presented");
        Stage();
        CheckCardsWork();
    }

    // One of the sequences that a busy desk makes, played out step by step.
    void Stage()
    {
        const Seat& seat = Chance.Pick(Machine->Seats);
        switch (Chance.Between(0, 3))
        {
        case 0:
            if (Omits("pulled"))
            {
                break;
            }
            OwnerIdlesWhile(
                [&] {
                    Machine->Pull(seat);
                    Desk::AwaitMonitor();
                    Machine->Put(seat, seat.Home);
                },
                seat);
            break;
        case 1:
            if (Omits("replugged"))
            {
                break;
            }
            OwnerIdlesWhile([&] { Machine->ReplugWhileListing(seat); }, seat);
            break;
        case 2:
            if (!Omits("slow") && Link->Agreed.Crypto && !Link->IsSequential() &&
                (Link->Agreed.Crypto->PinEncryption & wire::kClearPin))
            {
                SwapBehindASlowCall();
            }
            break;
        default:
            break;
        }
        Desk::AwaitMonitor();
        RestoreMachine();
        CheckTold();
    }

    // A handle begins a transaction and its application stays idle while the card or reader changes. Another
    // application is served by the card that comes next.
    void OwnerIdlesWhile(const std::function<void()>& change, const Seat& seat)
    {
        const std::wstring& reader = seat.Reader.Name;
        const std::uint32_t owner = Connect(reader);
        Require(Server.Call(wire::BeginTransaction{owner}).Result == 0, rule::kResults, "the owner's begin failed");
        change();
        Desk::AwaitMonitor();
        const std::uint32_t context = EstablishContext();
        try
        {
            const std::uint32_t card =
                Server.Call(wire::Connect{context, reader, wire::kShared, wire::kProtocolT1}).Card;
            const Bytes command = Chance.Data(10);
            const Bytes answer = Server.Call(wire::Transmit{card, command, 12}).Data;
            Require(answer.size() == command.size() + 2, rule::kIntact, "the next card's answer is garbled");
            Server.Call(wire::Disconnect{card});
        }
        catch (const Broken&)
        {
            throw;
        }
        catch (const std::runtime_error& error)
        {
            throw Broken(rule::kOwnerEnds,
                         std::string("the card that came next is held for the one before: ") + error.what());
        }
        Server.Call(wire::EndTransaction{owner});
        Server.Call(wire::Disconnect{owner});
        Server.Call(wire::ReleaseContext{context});
    }

    // A request for one card waits behind a slow call of another reader while its card is swapped for a stranger.
    // The stranger must neither sign it nor see its PIN.
    void SwapBehindASlowCall()
    {
        // Each step waits for the one before: a request refused for want of memory would never reach its provider.
        Machine->StopRefusingMemory();
        const Seat& left = Machine->GetKspSeat();
        const Seat& right = Machine->GetCspSeat();
        Machine->Swap(right, 2);
        CheckTold();
        const auto name = [](const Seat& seat, const DeskCard& card) {
            const TokenKey& key = TokenOf(card.Card).Keys[0];
            return wire::KeyRequest{.Provider = card.Provider,
                                    .Container = LR"(\\.\)" + seat.Reader.Name + L'\\' + key.Container,
                                    .KeyUsage = key.KeySpec,
                                    .PinType = wire::kPinInClear | wire::kExchangePin,
                                    .Pin = TokenOf(card.Card).Pin,
                                    .KeyStorageProvider = card.Provider};
        };
        const Bytes hash = Chance.Data(32);
        const auto sign = [&](const Seat& seat, const DeskCard& card) {
            return Link->Send(wire::SignHash{name(seat, card), wire::kSha256, hash, wire::Pkcs1Padding(wire::kSha256)},
                              Chance);
        };
        std::optional<providers::Hold> slow;
        slow.emplace(providers::Api::SignHash);
        const auto first = sign(right, Machine->Cards[2]);
        Require(slow->WaitUntilHeld(), rule::kAnswered, "the slow call never came");
        const auto queued = sign(left, Machine->Cards[0]);
        RoundTrip();
        Machine->Swap(left, Desk::kStranger);
        Desk::AwaitMonitor();
        Require(WaitUntil([&] {
                    Absorb();
                    return Told[left.Reader.Name].Atr == Machine->Cards[Desk::kStranger].Card.Atr;
                }),
                rule::kReadersTold, "the stranger card was not reported");
        slow.reset();
        Link->Wait(first);
        const wire::CryptoDataResponse answer = Link->Wait(queued);
        const auto own = peer::PublicKey::FromCertificate(TokenOf(Machine->Cards[0].Card).Keys[0].Certificate);
        Require(answer.Result != 0 || own.VerifyPkcs1(peer::Hash::Sha256, hash, Reversed(answer.Data)),
                rule::kRightCard, "a card that replaced the request's own signed it");
        CheckNothingLeft();
    }

    // A stop of the service is rare only because the driver takes a second to get over it.
    void Disturb(Crowd& crowd)
    {
        for (auto events = Chance.Between(1, 20); events > 0; --events)
        {
            Machine->Meddle(Chance);
            crowd.AwaitAnswers(Chance.OneOf({0, 0, 1, 10}));
        }
        if (!Omits("spoils") && Chance.OneIn(2))
        {
            Machine->Spoil(Chance);
            crowd.AwaitAnswers(Chance.OneOf({0, 10, 50}));
        }
        if (Chance.OneIn(6) && !Omits("stops"))
        {
            StopService();
            if (Chance.OneIn(2) && !Omits("restarts"))
            {
                // A quick restart, perhaps with a reader gone meanwhile.
                if (Chance.OneIn(2))
                {
                    Machine->Meddle(Chance, Desk::Watch::ServiceStopped);
                }
                service::Start();
            }
            crowd.AwaitAnswers(Chance.OneOf({0, 10}));
        }
    }

    // If the binding allows, the stop finds the workers busy and more requests waiting for one.
    void StopService()
    {
        service::Hold hold(kServersContexts);
        std::vector<Pending<wire::ContextResponse>> backlog;
        if (Link->Agreed.Concurrent)
        {
            std::generate_n(std::back_inserter(backlog), 6,
                            [this] { return Link->Send(wire::EstablishContext{SCARD_SCOPE_SYSTEM}, Chance); });
            Require(hold.WaitUntilHeld(), rule::kAnswered, "the calls have dried up");
        }
        service::Stop();
        Server.Next<wire::ResourceManagerStopped>();
        hold.Release();
        for (const auto& pending : backlog)
        {
            const auto result = static_cast<LONG>(Link->Wait(pending).Result);
            Require(result == SCARD_E_NO_SERVICE || result == SCARD_E_NO_MEMORY, rule::kResults,
                    "a stopped service answers");
        }
    }

    // A local application takes a card, and the driver's workers pile up behind it.
    void BeginForeignTransaction(Crowd& crowd)
    {
        const std::wstring& reader = Machine->GetCspSeat().Reader.Name;
        crowd.AwaitAnswers(100, [&] { return service::BeginForeignTransaction(reader); });
        crowd.AwaitAnswers(30, [] { return service::CountBlocked() > 1; });
    }

    void EndForeignTransaction() { service::EndForeignTransaction(Machine->GetCspSeat().Reader.Name); }

    // Ends the binding in the thick of the work: with the next one or, without that, by freeing the library.
    void Interrupt(const std::function<void()>& bindAgain)
    {
        enum Trouble
        {
            None,
            RunningCall,
            ForeignTransaction,
            Disturbance,
        };
        const Trouble trouble = Chance.OneOf({None, RunningCall, ForeignTransaction, Disturbance});

        const std::shared_ptr<Binding> ending = Link;
        const std::uint32_t idleCard = Connect(Machine->GetKspSeat().Reader.Name);
        ending->Rough = trouble == Disturbance;
        Crowd crowd(*ending, *Machine, Chance);
        crowd.AwaitAnswers(Chance.Between(0, 40));

        std::optional<service::Hold> hold;
        if (trouble == RunningCall)
        {
            const service::Filter calls = PickServersCall(Chance);
            hold.emplace(calls, Chance.OneOf({service::Hold::BeforeEffect, service::Hold::AfterEffect}));
            Require(hold->WaitUntilHeld(), rule::kAnswered, "the calls have dried up");
        }
        else if (trouble == ForeignTransaction)
        {
            BeginForeignTransaction(crowd);
        }
        else if (trouble == Disturbance)
        {
            Disturb(crowd);
        }

        // The failures that the disturbance set up are the ending binding's. The driver's own give-backs at a rebind or
        // close meet a calm service: one that the service refused more often than the driver tries would leave its
        // object open whatever the driver does. And the next binding starts on a calm desk.
        Machine->Calm();
        if (bindAgain)
        {
            ending->End();
            BreakOffSplitRequests(*ending, idleCard);
            bindAgain();
        }
        else
        {
            // Requests keep arriving during the close.
            ending->Doom();
            Engine.Free();
            ending->End();
            Server.Reset();
        }
        hold.reset();
        if (trouble == ForeignTransaction)
        {
            EndForeignTransaction();
        }
        crowd.Finish();
        Answers += ending->CountAnswers();
    }

    // The first packets of requests whose rest never comes. They must not swallow a request of the next binding.
    void BreakOffSplitRequests(const Binding& binding, std::uint32_t card)
    {
        const SendOptions split{.PacketLimit = 64};
        const wire::KeyRequest key{.Provider = kKspName};
        Server.SendPacket(Server.Encode(wire::Transmit{card, Bytes(100)}, split).front());
        if (binding.Agreed.Crypto)
        {
            Server.SendPacket(Server.Encode(wire::SignHash{key}, split).front());
        }
    }

    std::optional<Desk> Machine;
    Dice Chance{0};
    std::optional<Loaded> Load;
    std::shared_ptr<Binding> Link;
    std::map<std::wstring, wire::ReaderRecord> Told;
    std::map<std::wstring, Bytes> ToldCards;
};

TEST_F(Stress, AnswersWhatIsOwedAndLeavesNothingOpen)
{
    std::cout << "Stress test with --seed " << Plan.Seed << std::endl;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Plan.Seconds);
    std::uint32_t cycles = 0;
    do
    {
        RunCycle(Plan.Seed + cycles++);
    } while (!HasFailure() && (Plan.Cycles != 0 ? cycles < Plan.Cycles : std::chrono::steady_clock::now() < end));
    std::cout << cycles << " cycles, " << Bindings << " bindings, " << Answers << " answers checked" << std::endl;
}

bool ReadOption(std::string_view name, std::string_view value)
{
    if (name == "--leave-out")
    {
        LeftOut = value;
        return true;
    }
    if (name == "--trace")
    {
        Plan.TraceFile = value;
        return true;
    }
    std::uint32_t* const setting = name == "--seed"      ? &Plan.Seed
                                   : name == "--seconds" ? &Plan.Seconds
                                   : name == "--cycles"  ? &Plan.Cycles
                                                         : nullptr;
    const char* const end = value.data() + value.size();
    if (!setting)
    {
        return false;
    }
    const auto [stop, error] = std::from_chars(value.data(), end, *setting);
    return stop == end && error == std::errc();
}

} // namespace
} // namespace stress

int main(int count, char** arguments)
{
    testing::InitGoogleMock(&count, arguments);
    NoteFailuresAfterSpentPatience();
    for (int i = 1; i < count; i += 2)
    {
        if (i + 1 == count || !stress::ReadOption(arguments[i], arguments[i + 1]))
        {
            std::cerr << stress::kUsage;
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}

// Everything at once, against the loaded library. A cycle loads and opens it, lives through a few bindings and unloads.
// Binding.h says which requests are owed an answer.

#include "standin/cng/Control.h"
#include "tests/stress/Clients.h"
#include "tests/stress/Crowd.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/PatienceNotes.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <charconv>
#include <iostream>

using namespace standin;
using namespace std::chrono_literals;

namespace stress
{
namespace
{

constexpr const char* kUsage = R"(Usage: stress_tests [--seed N] [--seconds N | --cycles N]
  --seed N     the seed of the first cycle; each further cycle takes the next number (default: random)
  --seconds N  start cycles for that long (default: 15)
  --cycles N   run that many open-to-unload cycles, however long they take
)";

struct
{
    std::uint32_t Seed = std::random_device()();
    std::uint32_t Seconds = 15;
    std::uint32_t Cycles = 0;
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
        if (Chance.OneIn(8) && TraceCapture::kAvailable)
        {
            trace.emplace();
        }
        EXPECT_NO_THROW(OpenAndBind());

        Unload();
        EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
        EXPECT_EQ(GetCngCounts(), cngAtStart);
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

        // The driver makes its PIN key for the first binding with cryptography or never, so all offer the same.
        PinEncryption = Chance.OneIn(4) ? wire::kClearPin | wire::kRsaEncryptedPin : wire::kClearPin;
        PinKey.reset();
    }

    wire::Capabilities MakeOffer()
    {
        if (!Chance.OneIn(3))
        {
            return wire::CryptoCapabilities(Chance.Between(1, 3), PinEncryption);
        }
        wire::Capabilities offer = wire::PcscCapabilities();
        offer.Concurrent = Chance.OneIn(2);
        return offer;
    }

    void Bind()
    {
        Link = std::make_shared<Binding>(Server, MakeOffer(), PinKey);
        ++Bindings;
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
        std::map<std::wstring, std::uint32_t> states;
        for (const wire::ReadersStatus& status : Server.TakeAll<wire::ReadersStatus>())
        {
            for (const wire::ReaderRecord& reader : status.Readers)
            {
                states[reader.Name] = reader.State;
            }
        }
        for (const Seat& seat : Machine->Seats)
        {
            Require((states[seat.Reader.Name] & SCARD_STATE_PRESENT) != 0, "The server was not told of a card");
        }

        // The monitor keeps a context, and so does the KSP's worker.
        Require(WaitUntil([] { return service::CountOpen().Contexts <= 2; }), "A context outlives its binding");
        CheckCardsWork();
    }

    void CheckCardsWork()
    {
        Require(WaitUntil([] { return service::CountOpen().Transactions == 0; }), "A transaction holds a card");
        Require(WaitUntil([] { return service::CountOpen().Handles == 0; }), "A card handle is left open");
        Require(WaitUntil([] { return providers::CountOpen().Pins == 0; }), "A PIN stays set");
        for (const Seat& seat : Machine->Seats)
        {
            UsePcsc(*Link, seat, Chance);
            if (Link->Agreed.Crypto)
            {
                UseCrypto(*Link, seat, Chance);
            }
        }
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
        Link->Rough = Chance.OneIn(2);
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
            RestoreMachine();
        }
        crowd.AwaitAnswers(Chance.Between(10, 100));
        crowd.Finish();

        // After this answer the state machine has handled all of the monitor's reports.
        RoundTrip();
        Link->Rough = false;
        CheckCardsWork();
    }

    // A stop of the service is rare only because the driver takes a second to get over it.
    void Disturb(Crowd& crowd)
    {
        for (auto events = Chance.Between(1, 20); events > 0; --events)
        {
            Machine->Meddle(Chance);
            crowd.AwaitAnswers(Chance.OneOf({0, 0, 1, 10}));
        }
        if (Chance.OneIn(6))
        {
            StopService();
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
            Require(hold.WaitUntilHeld(), "The calls have dried up");
        }
        service::Stop();
        Server.Next<wire::ResourceManagerStopped>();
        hold.Release();
        for (const auto& pending : backlog)
        {
            Require(static_cast<LONG>(Link->Wait(pending).Result) == SCARD_E_NO_SERVICE, "A stopped service answers");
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
            Require(hold->WaitUntilHeld(), "The calls have dried up");
        }
        else if (trouble == ForeignTransaction)
        {
            BeginForeignTransaction(crowd);
        }
        else if (trouble == Disturbance)
        {
            Disturb(crowd);
        }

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
    std::uint16_t PinEncryption = 0;
    std::optional<peer::PublicKey> PinKey;
    std::shared_ptr<Binding> Link;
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

// What the driver adds to a call of the card, measured through the loaded library with queued writes and no tracing.
// The figures go to standard output, one "name value" a line, and the times behind them to standard error.

#include "base/PcscHandles.h"
#include "standin/card/service/Service.h"
#include "standin/engine/Server.h"
#include "tools/bench/Measuring.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <stdexcept>

using namespace standin;
using namespace std::chrono_literals;

namespace
{

// Under Wine every hand-over between threads is a call to its server process, and a request takes far longer.
#ifdef _WIN32
constexpr std::size_t kMemoryRequests = 10'000;
#else
constexpr std::size_t kMemoryRequests = 200'000;
#endif

constexpr std::size_t kSlowCards = 4;
constexpr const wchar_t* kInstantReader = L"Instant";

const Bytes kCommand = {0x00, 0xB0, 0x00, 0x00, 0x10};
const Bytes kAnswer = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x90, 0x00};

std::wstring SlowReader(std::size_t index)
{
    return L"Slow " + std::to_wstring(index);
}

void PlugReader(const std::wstring& name, std::chrono::milliseconds delay)
{
    Card card;
    card.Answer = [delay](ByteSpan) {
        std::this_thread::sleep_for(delay);
        return kAnswer;
    };
    service::PlugReader({name}, card);
}

void Require(bool succeeded, const std::string& what)
{
    if (!succeeded)
    {
        throw std::runtime_error(what + " failed");
    }
}

// A server with the driver open and bound.
class Session
{
public:
    explicit Session(bool concurrent)
    {
        wire::Capabilities offer = wire::PcscCapabilities();
        offer.Concurrent = concurrent;
        Host.Open();
        Remote.Bind(offer);
    }

    std::uint32_t Connect(const std::wstring& reader)
    {
        const auto connected = Remote.Call(wire::Connect{Remote.Call(wire::EstablishContext{}).Context, reader});
        Require(connected.Result == SCARD_S_SUCCESS, "Connecting through the driver");
        return connected.Card;
    }

    void BeginTransaction(std::uint32_t card)
    {
        Require(Remote.Call(wire::BeginTransaction{card}).Result == SCARD_S_SUCCESS, "A transaction");
    }

    void EndTransaction(std::uint32_t card)
    {
        Require(Remote.Call(wire::EndTransaction{card}).Result == SCARD_S_SUCCESS, "The end of a transaction");
    }

    Pending<wire::TransmitResponse> SendTransmit(std::uint32_t card, const Bytes& command)
    {
        return Remote.Send(wire::Transmit{.Card = card, .Data = command, .RecvSize = 0x10000});
    }

    void Transmit(std::uint32_t card, std::size_t times = 1)
    {
        for (std::size_t i = 0; i < times; ++i)
        {
            Require(Remote.Call(wire::Transmit{card, kCommand}).Data == kAnswer, "A transmit through the driver");
        }
    }

private:
    Engine Host;
    Server Remote{Host};
};

// The same card, as a local application would use it.
class LocalCard
{
public:
    explicit LocalCard(const std::wstring& reader)
    {
        DWORD protocol = 0;
        Require(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, Context.Put()) == SCARD_S_SUCCESS &&
                    SCardConnectW(Context.Get(), reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, Handle.Put(),
                                  &protocol) == SCARD_S_SUCCESS,
                "Connecting directly");
    }

    void Transmit() const
    {
        const SCARD_IO_REQUEST pci{SCARD_PROTOCOL_T1, sizeof(pci)};
        std::array<BYTE, 258> answer{};
        DWORD size = answer.size();
        const LONG result =
            SCardTransmit(Handle.Get(), &pci, kCommand.data(), SizeOf(kCommand), nullptr, answer.data(), &size);
        Require(result == SCARD_S_SUCCESS && size == kAnswer.size(), "A direct transmit");
    }

private:
    UniquePcscContext Context;
    UniquePcscCard Handle;
};

double ApduRatio()
{
    Session session(/*concurrent=*/true);
    const std::uint32_t card = session.Connect(SlowReader(0));
    const LocalCard local(SlowReader(0));

    const auto [redirected, direct] =
        MeasureSideBySide([&] { session.Transmit(card); }, [&] { local.Transmit(); }, 20, 10);
    std::fprintf(stderr, "# a transmit: %.0f us through the driver, %.0f us directly\n", redirected, direct);
    return redirected / direct;
}

double ParallelSpeedup()
{
    constexpr std::size_t kTransmits = 20;
    Session session(/*concurrent=*/true);
    std::vector<std::uint32_t> cards(kSlowCards);
    for (std::size_t i = 0; i < kSlowCards; ++i)
    {
        cards[i] = session.Connect(SlowReader(i));
    }

    const auto keepBusy = [&](std::size_t count) {
        std::vector<std::future<void>> users(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            users[i] = std::async(std::launch::async, [&, i] { session.Transmit(cards[i], kTransmits); });
        }
        for (std::future<void>& user : users)
        {
            user.get();
        }
    };
    const auto [one, all] = MeasureSideBySide([&] { keepBusy(1); }, [&] { keepBusy(kSlowCards); }, 9, 1);
    std::fprintf(stderr, "# %zu transmits a card: %.0f us with one card, %.0f us with %zu\n", kTransmits, one, all,
                 kSlowCards);
    return kSlowCards * one / all;
}

double HopRatio()
{
    Session session(/*concurrent=*/true);
    const std::uint32_t card = session.Connect(kInstantReader);
    SemaphoreRelay relay;

    const auto [redirected, bare] =
        MeasureSideBySide([&] { session.Transmit(card); }, [&] { relay.RoundTrip(); }, 50, 100);
    std::fprintf(stderr, "# a round trip: %.0f us through the driver, %.0f us through the relay\n", redirected, bare);
    return redirected / bare;
}

// Without the concurrent protocol the driver numbers each request itself, and has to forget the number again.
long MemoryGrowthKib()
{
    Session session(/*concurrent=*/false);
    const std::uint32_t card = session.Connect(kInstantReader);
    session.Transmit(card, kMemoryRequests / 10);

    const std::size_t before = ResidentKibibytes();
    session.Transmit(card, kMemoryRequests);
    const std::size_t after = ResidentKibibytes();
    std::fprintf(stderr, "# resident: %zu KiB before and %zu KiB after %zu requests\n", before, after, kMemoryRequests);
    return static_cast<long>(after) - static_cast<long>(before);
}

// A server that goes on sending while another handle holds the card. What the driver cannot hold is refused.
double FloodGrowthMib()
{
    constexpr std::size_t kTransmits = 10'000;
    const Bytes command(60'000, 0x5A);
    Session session(/*concurrent=*/true);
    const std::uint32_t owner = session.Connect(kInstantReader);
    const std::uint32_t rival = session.Connect(kInstantReader);
    session.BeginTransaction(owner);

    const std::size_t before = ResidentKibibytes();
    const HeapUse heapBefore = MeasureHeap();
    std::vector<Pending<wire::TransmitResponse>> flood;
    flood.reserve(kTransmits);
    for (std::size_t i = 0; i < kTransmits; ++i)
    {
        flood.push_back(session.SendTransmit(rival, command));
    }
    // The last one cannot have fit; its answer comes once all before it have been read.
    Require(flood.back().Wait().Result == static_cast<std::uint32_t>(SCARD_E_NO_MEMORY), "Refusing the flood");
    const std::size_t after = ResidentKibibytes();
    const HeapUse during = MeasureHeap();

    session.EndTransaction(owner);
    std::size_t served = 0;
    for (const auto& transmit : flood)
    {
        served += transmit.Wait().Result == SCARD_S_SUCCESS ? 1 : 0;
    }
    std::fprintf(stderr,
                 "# resident: %zu KiB before and %zu KiB during a flood of %zu transmits, of which %zu served\n",
                 before, after, kTransmits, served);
    // How much of that growth the heap has taken, and how much of it is free space rather than blocks.
    constexpr double kMebibyte = 1024.0 * 1024.0;
    std::fprintf(stderr, "# heap: %.1f MiB in use before; during the flood %.1f MiB in use and %.1f MiB free\n",
                 static_cast<double>(heapBefore.InUse) / kMebibyte, static_cast<double>(during.InUse) / kMebibyte,
                 static_cast<double>(during.Free) / kMebibyte);
    return static_cast<double>(after - std::min(before, after)) / 1024;
}

} // namespace

int main()
try
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    PlugReader(kInstantReader, 0ms);
    for (std::size_t i = 0; i < kSlowCards; ++i)
    {
        PlugReader(SlowReader(i), 10ms);
    }

    std::printf("apdu_ratio %.3f\n", ApduRatio());
    std::printf("parallel_speedup %.2f\n", ParallelSpeedup());
    std::printf("hop_ratio %.2f\n", HopRatio());
    std::printf("memory_growth_kib %ld\n", MemoryGrowthKib());
    std::printf("flood_growth_mib %.1f\n", FloodGrowthMib());
    return 0;
}
catch (const std::exception& error)
{
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
}

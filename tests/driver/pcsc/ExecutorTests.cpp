// Each PC/SC request: what reaches the service, and what comes back.

#include "base/Ownership.h"
#include "tests/driver/pcsc/PcscFixture.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TraceCapture.h"

#include <zlib.h>

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

constexpr DWORD kAttribute = 0x7A007;
constexpr std::uint32_t kUncompressed = 1;
constexpr std::uint32_t kZlib = 2;

// Runs with the concurrent protocol and without, which moves every field of every packet.
class Executors : public PcscFixture, public WithParamInterface<bool>
{
protected:
    void StartWith(Reader reader)
    {
        const std::wstring name = reader.Name;
        service::PlugReader(std::move(reader), Card{});
        wire::Capabilities offer = wire::PcscCapabilities();
        offer.Concurrent = GetParam();
        Start(offer);
        Context = OpenContext();
        Handle = OpenCard(Context, name);
    }

    Object Context;
    Object Handle;
};

INSTANTIATE_TEST_SUITE_P(, Executors, Bool(),
                         [](const auto& test) { return test.param ? "Concurrent" : "Sequential"; });

TEST_P(Executors, ContextIsEstablishedCheckedAndReleased)
{
    StartWith({kReader});
    const auto established = Server.Call(wire::EstablishContext{SCARD_SCOPE_SYSTEM});
    EXPECT_THAT(established, Succeeds());
    EXPECT_THAT(Server.Call(wire::IsValidContext{established.Context}), Succeeds());
    EXPECT_THAT(Server.Call(wire::ReleaseContext{established.Context}), Succeeds());

    const auto calls = TakeCalls();
    const std::uint64_t local = calls.at(0).Opened;
    EXPECT_THAT(calls, ElementsAre(Called(Api::EstablishContext, 0, {SCARD_SCOPE_SYSTEM}),
                                   Called(Api::IsValidContext, local), Called(Api::ReleaseContext, local)));
}

TEST_P(Executors, CardIsConnectedUsedAndDisconnected)
{
    service::PlugReader({kOtherReader}, Card{.Protocol = SCARD_PROTOCOL_T0});
    StartWith({kReader});

    const auto card = Server.Call(wire::Connect{Context.Id, kOtherReader, SCARD_SHARE_EXCLUSIVE, 3});
    EXPECT_THAT(card, FieldsAre(0, _, SCARD_PROTOCOL_T0));
    EXPECT_THAT(Server.Call(wire::Reconnect{card.Card, SCARD_SHARE_DIRECT, SCARD_PROTOCOL_T0, SCARD_UNPOWER_CARD}),
                FieldsAre(0, SCARD_PROTOCOL_T0));
    EXPECT_THAT(Server.Call(wire::BeginTransaction{card.Card}), Succeeds());
    EXPECT_THAT(Server.Call(wire::EndTransaction{card.Card, SCARD_RESET_CARD}), Succeeds());
    EXPECT_THAT(Server.Call(wire::Disconnect{card.Card, SCARD_EJECT_CARD}), Succeeds());

    const auto calls = TakeCalls();
    const std::uint64_t local = calls.at(0).Opened;
    EXPECT_THAT(
        calls, ElementsAre(Called(Api::Connect, Context.Local, {SCARD_SHARE_EXCLUSIVE, 3}, kOtherReader),
                           Called(Api::Reconnect, local, {SCARD_SHARE_DIRECT, SCARD_PROTOCOL_T0, SCARD_UNPOWER_CARD}),
                           Called(Api::BeginTransaction, local), Called(Api::EndTransaction, local, {SCARD_RESET_CARD}),
                           Called(Api::Disconnect, local, {SCARD_EJECT_CARD})));
}

TEST_P(Executors, ListsReadersAndGroups)
{
    service::PlugReader({L"Lecteur \u00E9\u4E2D"});
    StartWith({kReader});

    EXPECT_THAT(Server.Call(wire::ListReaders{Context.Id}).Items, ElementsAre(L"Lecteur \u00E9\u4E2D", kReader));
    EXPECT_THAT(Server.Call(wire::ListReaders{Context.Id, {L"A", L"B"}}), HasResult(SCARD_E_NO_READERS_AVAILABLE));
    EXPECT_THAT(Server.Call(wire::ListReaderGroups{Context.Id}).Items, ElementsAre(L"SCard$DefaultReaders"));
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::ListReaders, Context.Local, {256}),
                                         Called(Api::ListReaders, Context.Local, {256}, std::wstring(L"A\0B\0\0", 5)),
                                         Called(Api::ListReaderGroups, Context.Local, {256})));
}

TEST_P(Executors, StatusAndAttributes)
{
    StartWith({kReader});
    const Bytes value = {1, 2, 3};

    EXPECT_THAT(Server.Call(wire::Status{Handle.Id}),
                FieldsAre(0, ElementsAre(kReader), _, SCARD_SPECIFIC, SCARD_PROTOCOL_T1, Card{}.Atr, false));
    EXPECT_THAT(Server.Call(wire::SetAttrib{Handle.Id, kAttribute, value}), Succeeds());
    EXPECT_THAT(Server.Call(wire::GetAttrib{Handle.Id, kAttribute}), FieldsAre(0, value, 3, false));
    EXPECT_THAT(Server.Call(wire::SetAttrib{Handle.Id, kAttribute}), Succeeds());
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::Status, Handle.Local, {256, 36}),
                                         Called(Api::SetAttrib, Handle.Local, {kAttribute}, {}, value),
                                         Called(Api::GetAttrib, Handle.Local, {kAttribute, 256}),
                                         Called(Api::SetAttrib, Handle.Local, {kAttribute})));
}

TEST_P(Executors, SizeOnlyMakesTheSameCallsAndLeavesTheDataOut)
{
    StartWith({.Name = L"Reader", .Attributes = {{kAttribute, Pattern(5)}}});

    EXPECT_THAT(Server.Call(wire::ListReaders{Context.Id, {}, true}), FieldsAre(0, IsEmpty(), 16, true));
    EXPECT_THAT(Server.Call(wire::ListReaderGroups{Context.Id, true}), FieldsAre(0, IsEmpty(), 44, true));
    EXPECT_THAT(Server.Call(wire::Status{Handle.Id, true}),
                FieldsAre(0, IsEmpty(), 16, SCARD_SPECIFIC, SCARD_PROTOCOL_T1, Card{}.Atr, true));
    EXPECT_THAT(Server.Call(wire::GetAttrib{Handle.Id, kAttribute, true}), FieldsAre(0, IsEmpty(), 5, true));
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::ListReaders, Context.Local, {256}),
                                         Called(Api::ListReaderGroups, Context.Local, {256}),
                                         Called(Api::Status, Handle.Local, {256, 36}),
                                         Called(Api::GetAttrib, Handle.Local, {kAttribute, 256})));
}

TEST_P(Executors, ResultBeyondTheFirstBufferIsFetchedWithOneMoreCall)
{
    const std::wstring name(298, L'x');
    StartWith({.Name = name, .Attributes = {{kAttribute, Pattern(257)}}});
    const auto atrSize = static_cast<DWORD>(Card{}.Atr.size());

    EXPECT_THAT(Server.Call(wire::ListReaders{Context.Id}).Items, ElementsAre(name));
    EXPECT_THAT(Server.Call(wire::Status{Handle.Id}), FieldsAre(0, ElementsAre(name), _, _, _, Card{}.Atr, false));
    EXPECT_EQ(Server.Call(wire::GetAttrib{Handle.Id, kAttribute}).Data, Pattern(257));
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::ListReaders, Context.Local, {256}),
                                         Called(Api::ListReaders, Context.Local, {300}),
                                         Called(Api::Status, Handle.Local, {256, 36}),
                                         Called(Api::Status, Handle.Local, {300, atrSize}),
                                         Called(Api::GetAttrib, Handle.Local, {kAttribute, 256}),
                                         Called(Api::GetAttrib, Handle.Local, {kAttribute, 257})));
}

TEST_P(Executors, ThereIsNoSecondRetry)
{
    StartWith({kReader});
    const auto check = [&](Api function, const auto& request) {
        service::Fail(function, SCARD_E_INSUFFICIENT_BUFFER, 2);
        EXPECT_THAT(Server.Call(request), HasResult(SCARD_E_INSUFFICIENT_BUFFER));
        EXPECT_THAT(TakeCalls(), SizeIs(2));
    };
    check(Api::ListReaders, wire::ListReaders{Context.Id});
    check(Api::ListReaderGroups, wire::ListReaderGroups{Context.Id});
    check(Api::Status, wire::Status{Handle.Id});
    check(Api::GetAttrib, wire::GetAttrib{Handle.Id, SCARD_ATTR_ATR_STRING});
    check(Api::GetReaderIcon, wire::GetReaderIcon{Context.Id, kReader});
}

TEST_P(Executors, FailureComesBackWithItsCodeAndNoData)
{
    StartWith({kReader});
    const auto check = [&](Api function, const auto& request, const auto&... fields) {
        service::Fail(function, SCARD_E_UNEXPECTED);
        EXPECT_THAT(Server.Call(request), FieldsAre(static_cast<std::uint32_t>(SCARD_E_UNEXPECTED), fields...));
        EXPECT_THAT(TakeCalls(), ElementsAre(Field(&service::Call::Function, function)));
    };
    const auto none = IsEmpty();
    check(Api::EstablishContext, wire::EstablishContext{}, _);
    check(Api::IsValidContext, wire::IsValidContext{Context.Id});
    check(Api::ListReaders, wire::ListReaders{Context.Id}, none, 0, false);
    check(Api::ListReaderGroups, wire::ListReaderGroups{Context.Id}, none, 0, false);
    check(Api::GetDeviceTypeId, wire::GetDeviceTypeId{Context.Id, kReader}, 0);
    check(Api::GetReaderIcon, wire::GetReaderIcon{Context.Id, kReader}, 0, 0, none);
    check(Api::Connect, wire::Connect{Context.Id, kReader}, _, 0);
    check(Api::Reconnect, wire::Reconnect{Handle.Id}, 0);
    check(Api::BeginTransaction, wire::BeginTransaction{Handle.Id});
    check(Api::EndTransaction, wire::EndTransaction{Handle.Id});
    check(Api::Transmit, wire::Transmit{.Card = Handle.Id, .Data = kCommand, .RecvPciSize = 8}, none, none);
    check(Api::Control, wire::Control{Handle.Id, 1, kCommand}, none);
    check(Api::Status, wire::Status{Handle.Id}, none, 0, 0, 0, none, false);
    check(Api::GetAttrib, wire::GetAttrib{Handle.Id, kAttribute}, none, 0, false);
    check(Api::SetAttrib, wire::SetAttrib{Handle.Id, kAttribute, kCommand});
    check(Api::Disconnect, wire::Disconnect{Handle.Id});
    check(Api::ReleaseContext, wire::ReleaseContext{Context.Id});
}

TEST_P(Executors, TransmitPassesBothPcisAndCutsItsBuffersToTheAnswer)
{
    StartWith({kReader});
    const Bytes sendPci = {2, 0, 0, 0, 11, 0, 0, 0, 0xA, 0xB, 0xC};

    EXPECT_THAT(Server.Call(wire::Transmit{Handle.Id, kCommand, 100, sendPci, 20}),
                FieldsAre(0, Bytes{2, 0, 0, 0, 8, 0, 0, 0}, kAnswer));
    EXPECT_THAT(Server.Call(wire::Transmit{Handle.Id, kCommand, 6, {}, 0}), FieldsAre(0, IsEmpty(), kAnswer));
    EXPECT_THAT(TakeCalls(), ElementsAre(AllOf(Called(Api::Transmit, Handle.Local, {20, 100}, {}, kCommand),
                                               Field(&service::Call::SendPci, sendPci)),
                                         AllOf(Called(Api::Transmit, Handle.Local, {0, 6}, {}, kCommand),
                                               Field(&service::Call::SendPci, IsEmpty()))));
}

TEST_P(Executors, ControlPassesItsCodeAndBuffers)
{
    StartWith({kReader});

    EXPECT_THAT(Server.Call(wire::Control{Handle.Id, 0x313520, {1, 2, 3}, 40}), FieldsAre(0, Bytes{3, 2, 1}));
    EXPECT_THAT(Server.Call(wire::Control{Handle.Id, 7, {}, 0}), FieldsAre(0, IsEmpty()));
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::Control, Handle.Local, {0x313520, 40}, {}, {1, 2, 3}),
                                         Called(Api::Control, Handle.Local, {7, 0})));
}

// A second call would send the card the command twice.
TEST_P(Executors, BufferThatTheServerMadeTooSmallIsNotRetried)
{
    StartWith({kReader});

    EXPECT_THAT(Server.Call(wire::Transmit{Handle.Id, kCommand, 5}), HasResult(SCARD_E_INSUFFICIENT_BUFFER));
    EXPECT_THAT(Server.Call(wire::Control{Handle.Id, 1, kCommand, 3}), HasResult(SCARD_E_INSUFFICIENT_BUFFER));
    EXPECT_THAT(TakeCalls(), SizeIs(2));
}

TEST_P(Executors, BadPciIsRefusedWithoutACall)
{
    StartWith({kReader});
    const std::pair<Bytes, std::uint16_t> cases[] = {
        {{2}, 0},
        {{2, 0, 0, 0, 7, 0, 0}, 0},
        {{2, 0, 0, 0, 9, 0, 0, 0}, 0},
        {{2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {{2, 0, 0, 0, 0, 0, 0, 0}, 0},      // A header that would not count itself...
        {{2, 0, 0, 0, 7, 0, 0, 0, 0xA}, 0}, // ...nor all of itself.
        {wire::Pci(SCARD_PROTOCOL_T1), 1},
        {wire::Pci(SCARD_PROTOCOL_T1), 7},
    };
    for (const auto& [sendPci, receivePciSize] : cases)
    {
        SCOPED_TRACE(PrintToString(std::tie(sendPci, receivePciSize)));
        EXPECT_THAT(Server.Call(wire::Transmit{Handle.Id, kCommand, 258, sendPci, receivePciSize}),
                    FieldsAre(static_cast<std::uint32_t>(SCARD_E_INVALID_PARAMETER), IsEmpty(), IsEmpty()));
    }
    EXPECT_THAT(TakeCalls(), IsEmpty());
}

TEST_P(Executors, LengthFromTheServiceNeverEnlargesABuffer)
{
    StartWith({.Name = kReader, .Icon = Pattern(10)});
    for (const Api function : {Api::Transmit, Api::Control, Api::GetAttrib, Api::Status, Api::GetReaderIcon})
    {
        service::OverstateLengths(function, 100'000);
    }

    EXPECT_THAT(Server.Call(wire::Transmit{.Card = Handle.Id, .Data = kCommand, .RecvSize = 10, .RecvPciSize = 12}),
                FieldsAre(0, SizeIs(12), SizeIs(10)));
    EXPECT_THAT(Server.Call(wire::Control{Handle.Id, 1, kCommand, 10}).Data, SizeIs(10));
    EXPECT_THAT(Server.Call(wire::GetAttrib{Handle.Id, SCARD_ATTR_ATR_STRING}).Data, SizeIs(256));
    EXPECT_THAT(Server.Call(wire::GetReaderIcon{Context.Id, kReader}).Data, SizeIs(4096));

    // Names that do not end in two terminators are given them on the channel.
    EXPECT_THAT(Server.Call(wire::Status{Handle.Id, true}), FieldsAre(0, _, 2 * (256 + 2), _, _, SizeIs(36), true));
}

TEST_P(Executors, CommandsAndAnswersAreTracedOnlyOnRequest)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    for (const bool fullData : {false, true})
    {
        TraceCapture trace;
        Registry.Set(L"EnableFullDataQtfTracing", std::uint32_t{fullData});
        StartWith({kReader});
        Server.Call(wire::Transmit{Handle.Id, {0xA1, 0xB2, 0xC3, 0xD4}});
        Server.Call(wire::Control{Handle.Id, 1, {0xE5, 0xF6, 0xA7, 0xB8}});
        for (const wchar_t* data : {L"A1B2C3D4", L"A1B2C3D49000", L"E5F6A7B8", L"B8A7F6E5"})
        {
            EXPECT_EQ(trace.Contains(data), fullData) << data;
        }
        Unload();
        service::UnplugReader(kReader);
    }
}

TEST_P(Executors, DeviceTypeAndSmallIconComeAsTheyAre)
{
    StartWith({kReader, 0x40, Pattern(4096)});

    EXPECT_THAT(Server.Call(wire::GetDeviceTypeId{Context.Id, kReader}), FieldsAre(0, 0x40));
    EXPECT_THAT(Server.Call(wire::GetReaderIcon{Context.Id, kReader}),
                FieldsAre(0, kUncompressed, 4096, Pattern(4096)));
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::GetDeviceTypeId, Context.Local, {}, kReader),
                                         Called(Api::GetReaderIcon, Context.Local, {4096}, kReader)));
}

TEST_P(Executors, LargeIconIsCompressed)
{
    StartWith({.Name = kReader, .Icon = Pattern(4097)});

    const auto response = Server.Call(wire::GetReaderIcon{Context.Id, kReader});
    ASSERT_THAT(response, FieldsAre(0, kZlib, 4097, SizeIs(Lt(4097))));
    Bytes icon(5000);
    auto size = static_cast<uLongf>(icon.size());
    ASSERT_EQ(uncompress(icon.data(), &size, response.Data.data(), static_cast<uLong>(response.Data.size())), Z_OK);
    icon.resize(size);
    EXPECT_EQ(icon, Pattern(4097));
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::GetReaderIcon, Context.Local, {4096}, kReader),
                                         Called(Api::GetReaderIcon, Context.Local, {4097}, kReader)));
}

TEST_P(Executors, BeforeWindows8ReaderDetailsAreAnsweredWithoutACall)
{
    SKIP_WITHOUT_POSIX_LAYER("Only our own Win32 layer can report another version");
    posix::SetWindowsVersion(6, 1);
    const lumo::ScopeExit restore([] { posix::SetWindowsVersion(10, 0); });
    StartWith({kReader, 0x40, Pattern(10)});

    EXPECT_THAT(Server.Call(wire::GetDeviceTypeId{Context.Id, kReader}), FieldsAre(0, SCARD_READER_TYPE_USB));
    EXPECT_THAT(Server.Call(wire::GetReaderIcon{Context.Id, kReader}),
                FieldsAre(ERROR_CALL_NOT_IMPLEMENTED, 0, 0, IsEmpty()));
    EXPECT_THAT(TakeCalls(), IsEmpty());
}

} // namespace

// The traits of the simulated smart-card service without which tests of the driver would pass for the wrong reason.

#include "standin/card/service/Service.h"
#include "tests/support/Rendezvous.h"

#include <gmock/gmock.h>

#include <future>

using namespace standin;
using service::Api;

namespace
{

constexpr auto kReader = L"Reader";

// Result codes are signed in one header and unsigned in the next.
#define EXPECT_CODE(call, code) EXPECT_EQ(call, static_cast<LONG>(code))

// The future of std::async waits in its destructor for the thread to end, so callers have to keep
// it, or the call would run to its end before the next line.
template <class Function>
auto InBackground(Function function)
{
    return std::async(std::launch::async, function);
}

class Service : public testing::Test
{
protected:
    void SetUp() override
    {
        // The service is shared by the whole process, so the reset comes first, before the reader
        // and the context that each test starts with.
        service::Reset();
        service::PlugReader({kReader}, Card{});
        EXPECT_CODE(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &Context), 0);
    }

    LONG TryConnect(const wchar_t* reader, DWORD shareMode, SCARDHANDLE& card) const
    {
        DWORD protocol = 0;
        return SCardConnectW(Context, reader, shareMode, SCARD_PROTOCOL_T1, &card, &protocol);
    }

    SCARDHANDLE Connect(const wchar_t* reader = kReader) const
    {
        SCARDHANDLE card = 0;
        EXPECT_CODE(TryConnect(reader, SCARD_SHARE_SHARED, card), 0);
        return card;
    }

    static LONG Transmit(SCARDHANDLE card)
    {
        // One buffer is both command and answer: four zero bytes go out, and up to eight may come
        // back.
        BYTE buffer[8] = {};
        DWORD length = sizeof(buffer);
        return SCardTransmit(card, nullptr, buffer, 4, nullptr, buffer, &length);
    }

    SCARDCONTEXT Context = 0;
};

TEST_F(Service, CancelReachesOnlyAWaitInProgress)
{
    SCARD_READERSTATEW state{};
    state.szReader = kReader;
    // The state given is the one the reader is already in, so a wait has nothing to report and
    // lasts until its timeout or a cancel.
    state.dwCurrentState = SCARD_STATE_PRESENT;
    EXPECT_CODE(SCardCancel(Context), 0);
    EXPECT_CODE(SCardGetStatusChangeW(Context, 1, &state, 1), SCARD_E_TIMEOUT);

    auto wait = InBackground([&] { return SCardGetStatusChangeW(Context, INFINITE, &state, 1); });
    // A cancel sent before the wait has blocked would be lost, as the first one above is, and the
    // infinite wait would never return.
    EXPECT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    EXPECT_CODE(SCardCancel(Context), 0);
    EXPECT_CODE(wait.get(), SCARD_E_CANCELLED);
}

TEST_F(Service, NestedTransactionBlocksOtherHandlesAndConnects)
{
    const SCARDHANDLE owner = Connect();
    const SCARDHANDLE rival = Connect();
    EXPECT_CODE(SCardBeginTransaction(owner), 0);
    // Transactions nest per handle: two begins need two ends, so the first end takes the depth
    // from 2 to 1 and the card stays taken.
    EXPECT_CODE(SCardBeginTransaction(owner), 0);
    auto transmit = InBackground([&] { return Transmit(rival); });
    auto connect = InBackground([&] { return Connect(); });

    EXPECT_CODE(SCardEndTransaction(owner, SCARD_LEAVE_CARD), 0);
    EXPECT_TRUE(service::WaitUntilBlocked(Api::Transmit) && service::WaitUntilBlocked(Api::Connect));
    // The rival connected before this reset and so hears of it, while the blocked connect gets its
    // handle afterwards and can transmit at once.
    EXPECT_CODE(SCardEndTransaction(owner, SCARD_RESET_CARD), 0);
    EXPECT_CODE(transmit.get(), SCARD_W_RESET_CARD);
    EXPECT_CODE(Transmit(connect.get()), 0);
}

TEST_F(Service, ExclusiveUseIsNotShared)
{
    SCARDHANDLE card = 0;
    EXPECT_CODE(TryConnect(kReader, SCARD_SHARE_EXCLUSIVE, card), 0);
    EXPECT_CODE(TryConnect(kReader, SCARD_SHARE_SHARED, card), SCARD_E_SHARING_VIOLATION);
    // This needs the handle of the exclusive connect, so the refused connect must have left the
    // variable as it was.
    EXPECT_CODE(SCardDisconnect(card, SCARD_LEAVE_CARD), 0);
    // The handle is dropped but not disconnected; that open shared use is what refuses the
    // exclusive connect below.
    Connect();
    EXPECT_CODE(TryConnect(kReader, SCARD_SHARE_EXCLUSIVE, card), SCARD_E_SHARING_VIOLATION);
}

TEST_F(Service, TwoCardsAnswerAtTheSameTime)
{
    // Each card's answer waits for the other's. A service that ran one transmit at a time would
    // leave the first waiting for a partner that cannot come.
    Rendezvous both(2);
    const Card card{.Answer = [&](ByteSpan) {
        EXPECT_TRUE(both.ArriveAndWait());
        return Bytes{0x90, 0x00};
    }};
    service::PlugReader({L"A"}, card);
    service::PlugReader({L"B"}, card);

    auto first = InBackground([&] { return Transmit(Connect(L"A")); });
    EXPECT_CODE(Transmit(Connect(L"B")), 0);
    EXPECT_CODE(first.get(), 0);
}

TEST_F(Service, CountsWhatIsOpenUntilItIsGivenBack)
{
    // Only the second type has the card's ATR, so the list below must leave this one out.
    service::RegisterCardType({L"Another", {0x3B, 0x00}});
    service::RegisterCardType({L"Type", Card{}.Atr});
    const SCARDHANDLE card = Connect();
    EXPECT_CODE(SCardBeginTransaction(card), 0);
    wchar_t* names = nullptr;
    // With this length the service allocates the list itself and writes its address through the
    // pointer, hence the cast.
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListCardsW(Context, Card{}.Atr.data(), nullptr, 0, reinterpret_cast<wchar_t*>(&names), &length), 0);
    // The length counts both terminators: four letters, the null that ends the name and the null
    // that ends the list make 6.
    EXPECT_EQ(std::wstring(names, length), std::wstring(L"Type\0\0", 6));
    EXPECT_EQ(WaitForSingleObject(SCardAccessStartedEvent(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(service::CountOpen(), (service::OpenCounts{1, 1, 1, 1, 1}));

    // A context cut to 32 bits must not pass for the whole one, so that code which truncates
    // handles is caught.
    EXPECT_CODE(SCardIsValidContext(static_cast<std::uint32_t>(Context)), SCARD_E_INVALID_HANDLE);
    SCardReleaseStartedEvent();
    EXPECT_CODE(SCardFreeMemory(Context, names), 0);
    // The card and its transaction are never given back by themselves; releasing their context has
    // to close both.
    EXPECT_CODE(SCardReleaseContext(Context), 0);
    EXPECT_EQ(service::CountOpen(), service::OpenCounts{});
    EXPECT_CODE(Transmit(card), SCARD_E_INVALID_HANDLE);
}

} // namespace

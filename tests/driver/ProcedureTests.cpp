#include "tests/support/DriverFixture.h"

#include <cstring>

using namespace standin;
using namespace testing;

namespace
{

// Marks bytes that the driver has to leave alone.
constexpr std::uint8_t kUntouched = 0xEE;

template <class Record>
Bytes BytesOf(const Record& record)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    return {bytes, bytes + sizeof(record)};
}

class Procedures : public DriverFixture
{
protected:
    host::DataBlock& Block() { return *static_cast<host::DataBlock*>(Engine.Link.Data); }

    host::Procedures& Call = Engine.Procedures;
    std::uint16_t Size = 0;
};

TEST_F(Procedures, LoadAndUnloadWriteThreeFieldsOfTheLinkRecord)
{
    Engine.Load();
    host::Link link;
    std::memset(&link, kUntouched, sizeof(link));
    link.Services = Engine.Link.Services;
    host::Link expected;
    std::memcpy(&expected, &link, sizeof(link));

    // The first procedure is the entry point itself.
    EXPECT_EQ(Call.Load(&link), host::kSuccess);
    expected.ProcedureCount = 8;
    expected.Table = Engine.Link.Table;
    expected.Data = Engine.Link.Data;
    EXPECT_EQ(BytesOf(link), BytesOf(expected));

    EXPECT_EQ(Call.Unload(link.Data, &link), host::kSuccess);
    expected.ProcedureCount = 0;
    expected.Table = nullptr;
    expected.Data = nullptr;
    EXPECT_EQ(BytesOf(link), BytesOf(expected));
}

TEST_F(Procedures, OpenFillsTheDataBlockAndTheChannelMask)
{
    const std::pair<std::uint16_t, std::uint32_t> masks[] = {{0, 1}, {5, 0x20}, {31, 0x80000000}, {32, 0}, {0xFFFF, 0}};
    for (const auto& [channel, mask] : masks)
    {
        SCOPED_TRACE(channel);
        Engine.Options.Channel = channel;
        Engine.Load();
        std::memset(Engine.Link.Data, kUntouched, sizeof(host::DataBlock));
        Engine.OpenRecord.ChannelMask = 0xFFFFFFFF;
        Start();

        EXPECT_EQ(Engine.OpenRecord.ChannelMask, mask);
        EXPECT_EQ(Block().ChannelMask, mask);
        EXPECT_EQ(Block().Lower, &Engine.LowerLink);
        EXPECT_EQ(Block().LastError, 0U);
        EXPECT_EQ(Block().Unused, 0U);
        Unload();
    }
}

TEST_F(Procedures, InfoDescribesTheModule)
{
    Engine.Options.Channel = 9;
    Engine.Options.MaxWriteSize = 0x1235;
    Open();

    Bytes buffer(60, kUntouched);
    Bytes expected = buffer;
    host::InfoRequest request{buffer.data(), 49};
    EXPECT_EQ(Call.Info(&Block(), &request, &Size), host::kBufferTooSmall);
    EXPECT_EQ(request.Length, 50);
    EXPECT_EQ(Size, 16);
    EXPECT_EQ(buffer, expected);

    const std::pair<int, Bytes> fields[] = {{0, {50, 0}}, {3, {3, 1, 1}}, {36, {0, 2, 0, 0, 0, 0}}, {48, {0x34, 0x12}}};
    for (const auto& [offset, value] : fields)
    {
        std::copy(value.begin(), value.end(), expected.begin() + offset);
    }
    for (const int length : {50, 60})
    {
        std::fill(buffer.begin(), buffer.end(), kUntouched);
        request.Length = static_cast<std::uint16_t>(length);
        EXPECT_EQ(Call.Info(&Block(), &request, &Size), host::kSuccess);
        EXPECT_EQ(request.Length, 50);
        EXPECT_EQ(buffer, expected);
    }
}

TEST_F(Procedures, QueryReportsTheLastErrorWithoutAText)
{
    Open();
    Block().LastError = 0x04030201;
    Bytes buffer(292, kUntouched);
    Bytes expected = buffer;

    host::InformationRequest request{host::kLastError, 0, buffer.data(), 291, 0};
    EXPECT_EQ(Call.QueryInformation(&Block(), &request, &Size), host::kBufferTooSmall);
    EXPECT_EQ(request.Returned, 0U);
    EXPECT_EQ(buffer, expected);

    request.Length = 292;
    EXPECT_EQ(Call.QueryInformation(&Block(), &request, &Size), host::kSuccess);
    EXPECT_EQ(request.Returned, 292U);
    std::copy_n(Bytes{1, 2, 3, 4, 0}.begin(), 5, expected.begin());
    EXPECT_EQ(buffer, expected);
}

TEST_F(Procedures, OtherInformationChangesNothing)
{
    Open();
    const struct
    {
        decltype(Call.SetInformation) Procedure;
        std::uint32_t Class;
        host::Status Status;
    } cases[] = {
        {Call.QueryInformation, host::kIgnoredQuery, host::kSuccess},
        {Call.QueryInformation, 5, host::kBadArgument},
        {Call.QueryInformation, host::kOpenChannel, host::kBadArgument},
        {Call.SetInformation, host::kLastError, host::kSuccess},
        {Call.SetInformation, 77, host::kSuccess},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.Class);
        Bytes buffer(300, kUntouched);
        host::InformationRequest request{each.Class, 0, buffer.data(), 300, 0};
        Size = 0;
        EXPECT_EQ(each.Procedure(&Block(), &request, &Size), each.Status);
        EXPECT_EQ(Size, 24);
        EXPECT_EQ(request.Returned, 0U);
        EXPECT_THAT(buffer, Each(kUntouched));
    }
}

TEST_F(Procedures, NullArgumentsAreRefused)
{
    Engine.Load();
    void* data = Engine.Link.Data;
    EXPECT_EQ(Call.Load(nullptr), host::kBadArgument);
    EXPECT_EQ(Call.Unload(data, nullptr), host::kBadArgument);

    host::OpenRecord noLower = Engine.OpenRecord;
    noLower.Lower = nullptr;
    EXPECT_EQ(Engine.TryOpen(nullptr, &Engine.OpenRecord, &Size), host::kBadArgument);
    EXPECT_EQ(Engine.TryOpen(data, nullptr, &Size), host::kBadArgument);
    EXPECT_EQ(Engine.TryOpen(data, &Engine.OpenRecord, nullptr), host::kBadArgument);
    EXPECT_EQ(Engine.TryOpen(data, &noLower, &Size), host::kBadArgument);
    Start();

    Bytes buffer(292);
    host::InfoRequest info{buffer.data(), 50};
    host::InfoRequest infoWithoutBuffer{nullptr, 50};
    EXPECT_EQ(Call.Info(nullptr, &info, &Size), host::kBadArgument);
    EXPECT_EQ(Call.Info(data, nullptr, &Size), host::kBadArgument);
    EXPECT_EQ(Call.Info(data, &info, nullptr), host::kBadArgument);
    EXPECT_EQ(Call.Info(data, &infoWithoutBuffer, &Size), host::kBadArgument);

    host::InformationRequest request{host::kIgnoredQuery, 0, buffer.data(), 292, 0};
    for (const auto procedure : {Call.QueryInformation, Call.SetInformation})
    {
        EXPECT_EQ(procedure(nullptr, &request, &Size), host::kBadArgument);
        EXPECT_EQ(procedure(data, nullptr, &Size), host::kBadArgument);
        EXPECT_EQ(procedure(data, &request, nullptr), host::kBadArgument);
    }
    request.Class = host::kLastError;
    EXPECT_EQ(Call.QueryInformation(nullptr, &request, &Size), host::kBadArgument);
    request = {host::kLastError, 0, nullptr, 292, 0};
    EXPECT_EQ(Call.QueryInformation(data, &request, &Size), host::kBadArgument);
    EXPECT_EQ(request.Returned, 292U);

    RoundTrip();
}

TEST_F(Procedures, InfoWithoutABufferAsksForTheSize)
{
    Open();
    host::InfoRequest request{nullptr, 0};
    EXPECT_EQ(Call.Info(&Block(), &request, &Size), host::kBufferTooSmall);
    EXPECT_EQ(request.Length, 50);
}

} // namespace

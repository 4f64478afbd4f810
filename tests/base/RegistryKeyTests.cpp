/*
 * Writes raw values under the settings key and checks how lumo::RegistryKey opens it, reads
 * numbers and text and reports failures. ScopedSettings stores the values, OpenKey makes a new key
 * object, and ThrownCode turns what was thrown into a number to compare, 0 if nothing was.
 */
#include "base/RegistryKey.h"

#include "tests/base/Helpers.h"
#include "tests/support/ScopedSettings.h"

namespace
{

// Both codes have bit 29 set, which Windows reserves for applications, so no system error can
// equal them.
constexpr std::uint32_t kWrongSize = 0x20002711;
constexpr std::uint32_t kWrongType = 0x20002712;

lumo::RegistryKey OpenKey(std::uint32_t access = KEY_READ)
{
    return {HKEY_LOCAL_MACHINE, ScopedSettings::kKeyPath, access};
}

TEST(RegistryKey, OpensOnlyWhatExistsAndReadsOnlyWithTheRight)
{
    ScopedSettings values;
    // Nothing has been set yet, and the key itself does not exist until the first Set.
    EXPECT_EQ(ThrownCode([] { OpenKey(); }), ERROR_FILE_NOT_FOUND);

    values.Set(L"Number", 1);
    EXPECT_EQ(ThrownCode([] { OpenKey(KEY_SET_VALUE).QueryValue(L"Number"); }), ERROR_ACCESS_DENIED);
}

TEST(RegistryKey, ReadsNumbersAndText)
{
    ScopedSettings values;
    // The bytes are little-endian: 78 56 34 F2 reads as 0xF2345678.
    values.Set(L"Number", REG_DWORD, {0x78, 0x56, 0x34, 0xF2});
    // AC 20 is U+20AC. The text ends at its first null, so the x is dropped, whereas text without
    // a null counts to the end of its data.
    values.Set(L"Text", REG_SZ, {'a', 0, 0xAC, 0x20, 0, 0, 'x', 0, 0, 0});
    values.Set(L"Unterminated", REG_SZ, {'a', 0, 'b', 0});
    values.Set(L"Empty", REG_BINARY, {});
    const lumo::RegistryKey key = OpenKey();

    EXPECT_EQ(key.QueryDwordValue(L"number"), 0xF2345678);
    EXPECT_EQ(key.QueryStringValue(L"Text"), L"a\x20AC");
    EXPECT_EQ(key.QueryStringValue(L"Unterminated"), L"ab");
    EXPECT_TRUE(key.ValueExists(L"Empty"));
    EXPECT_FALSE(key.ValueExists(L"Missing"));
}

TEST(RegistryKey, RefusesAValueOfAnotherTypeOrSizeAndStaysUsable)
{
    // Data of no bytes has the wrong size even for the text reader, which refuses the other DWORD
    // rows by type. REG_EXPAND_SZ does not count as text.
    const struct
    {
        DWORD Type;
        Bytes Data;
        std::uint32_t AsNumber;
        std::uint32_t AsText;
    } cases[] = {
        {REG_DWORD, {}, kWrongSize, kWrongSize},
        {REG_DWORD, {1, 0}, kWrongSize, kWrongType},
        {REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, kWrongSize, kWrongType},
        {REG_BINARY, {1, 0, 0, 0}, kWrongType, kWrongType},
        {REG_EXPAND_SZ, {'1', 0, 0, 0}, kWrongType, kWrongType},
        {REG_SZ, {'1', 0, 0, 0}, kWrongType, 0},
        {REG_DWORD, {1, 0, 0, 0}, 0, kWrongType},
    };
    ScopedSettings values;
    values.Set(L"Other", 0);
    // One key object serves every row, so a failed read must leave it usable and it must see each
    // later Set.
    const lumo::RegistryKey key = OpenKey();
    EXPECT_EQ(ThrownCode([&] { key.QueryDwordValue(L"Value"); }), ERROR_FILE_NOT_FOUND);

    for (const auto& each : cases)
    {
        SCOPED_TRACE(&each - cases);
        values.Set(L"Value", each.Type, each.Data);
        EXPECT_EQ(ThrownCode([&] { key.QueryDwordValue(L"Value"); }), each.AsNumber);
        EXPECT_EQ(ThrownCode([&] { key.QueryStringValue(L"Value"); }), each.AsText);
    }
}

TEST(RegistryKey, ClosesItsKeyAndNamesTheOperationThatFailed)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    ScopedSettings values;
    values.Set(L"Value", L"text");
    OwnTrace trace(QTF_ERROR, 9);
    // Counted before the key is opened: an equal count after the throw shows that unwinding closed
    // it.
    const std::size_t handles = standin::posix::CountOpenHandles();

    EXPECT_EQ(ThrownCode([] { OpenKey().QueryDwordValue(L"Value"); }), kWrongType);
    EXPECT_EQ(standin::posix::CountOpenHandles(), handles);
    EXPECT_THAT(trace.GetTexts(),
                testing::ElementsAre(L"lumo::RegistryKey::QueryDwordValue: Value has type 1: 0x20002712"));
}

} // namespace

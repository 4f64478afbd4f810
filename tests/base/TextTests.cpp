/*
 * Checks the conversions between wide text and bytes, lists, code pages and printed numbers
 * against tables of literal results. Wide characters are UTF-16 in little-endian order, so a
 * character outside the first 65,536 takes two units. Where nulls matter, the expected text is a
 * std::wstring literal with the s suffix, as a plain literal would end at its first null.
 */
#include "base/Text.h"

#include "tests/base/Helpers.h"

#include <array>

using namespace std::string_literals;

namespace
{

using testing::ElementsAre;

constexpr unsigned kWestern = 1252;

TEST(Text, ReadsStringsAndMultiStringsFromBytes)
{
    // A string stops at its first null, and an odd last byte is dropped. A multi-string ends at
    // its first two nulls in a row; if it has none, two are added even after a single null, so a
    // and one null become a and three. One whole character or less gives just two nulls, but no
    // bytes give an empty text.
    const struct
    {
        Bytes Wire;
        std::wstring String;
        std::wstring MultiString;
    } cases[] = {
        {{}, L"", L""},
        {{'a'}, L"", L"\0\0"s},
        {{'a', 0, 'b'}, L"a", L"\0\0"s},
        {{'a', 0, 0, 0}, L"a", L"a\0\0\0"s},
        {{'a', 0, 0, 0, 'b', 0}, L"a", L"a\0b\0\0"s},
        {{'a', 0, 0, 0, 0, 0, 'x'}, L"a", L"a\0\0"s},
        {{0, 0, 0, 0}, L"", L"\0\0"s},
        {{0x3D, 0xD8, 0x00, 0xDE}, L"\xD83D\xDE00", L"\xD83D\xDE00\0\0"s},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(&each - cases);
        EXPECT_EQ(BytesToString(each.Wire), each.String);
        EXPECT_EQ(BytesToMultiString(each.Wire), each.MultiString);
    }
}

TEST(Text, WritesStringsAndMultiStringsAsBytesAndKnowsTheirSize)
{
    // Writing a string adds one null to whatever is there, and so 3 characters take 8 bytes. A
    // multi-string gets two more nulls unless it ends in two already, and a single character is
    // too short to be one and is written as two nulls. Empty text takes no bytes in either form.
    const struct
    {
        std::wstring Text;
        Bytes String;
        Bytes MultiString;
    } cases[] = {
        {L"", {}, {}},
        {L"a", {'a', 0, 0, 0}, {0, 0, 0, 0}},
        {L"a\0"s, {'a', 0, 0, 0, 0, 0}, {'a', 0, 0, 0, 0, 0, 0, 0}},
        {L"a\0\0"s, {'a', 0, 0, 0, 0, 0, 0, 0}, {'a', 0, 0, 0, 0, 0}},
        {L"\xD83D\xDE00", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}, {0x3D, 0xD8, 0x00, 0xDE, 0, 0, 0, 0}},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(&each - cases);
        EXPECT_EQ(StringToBytes(each.Text), each.String);
        // The size functions have to agree with the writers to the byte, terminators included.
        EXPECT_EQ(StringByteSize(each.Text), each.String.size());
        EXPECT_EQ(MultiStringToBytes(each.Text), each.MultiString);
        EXPECT_EQ(MultiStringByteSize(each.Text), each.MultiString.size());
    }
}

TEST(Text, SplitsJoinsAndDisplaysLists)
{
    EXPECT_THAT(SplitString(L";a;; b ;", L';'), ElementsAre(L"a", L" b "));
    EXPECT_THAT(SplitString(L"a\0b"s, L'\0'), ElementsAre(L"a", L"b"));
    EXPECT_THAT(SplitString(L";;", L';'), ElementsAre());

    EXPECT_EQ(JoinMultiString({L"x", L"y"}), L"x\0y\0\0"s);
    // An empty item still gives a list, made of two nulls, whereas no items give an empty text.
    EXPECT_EQ(JoinMultiString({L""}), L"\0\0"s);
    EXPECT_EQ(JoinMultiString({}), L"");

    EXPECT_EQ(MultiStringToDisplayString(L"a\0b\0\0"s), L"a|b");
    // Without the closing nulls the text is no multi-string, and nothing of it is displayed.
    EXPECT_EQ(MultiStringToDisplayString(L"ab"), L"");
    EXPECT_EQ(MultiStringToDisplayString(L"a"), L"");
}

TEST(Text, ConvertsPinsBetweenCodePagesWithATerminator)
{
    // The terminator is an element of the vector, so empty and null input both give one element
    // rather than none.
    EXPECT_THAT(MultiByteToWideVector("12", CP_ACP), ElementsAre(L'1', L'2', 0));
    EXPECT_THAT(MultiByteToWideVector("\x80\x9F\xE9", kWestern), ElementsAre(0x20AC, 0x178, 0xE9, 0));
    // C3 A9 is U+00E9, the next four bytes are one character that needs a surrogate pair, and FF
    // can never occur in UTF-8 and becomes U+FFFD.
    EXPECT_THAT(MultiByteToWideVector("\xC3\xA9\xF0\x9F\x98\x80\xFF", CP_UTF8),
                ElementsAre(0xE9, 0xD83D, 0xDE00, 0xFFFD, 0));
    EXPECT_THAT(MultiByteToWideVector("", CP_ACP), ElementsAre(0));
    EXPECT_THAT(MultiByteToWideVector(nullptr, CP_ACP), ElementsAre(0));

    EXPECT_THAT(WideToMultiByteVector(L"12", CP_ACP), ElementsAre('1', '2', 0));
    // Code page 1252 has no U+4E2D, so a question mark takes its place and the conversion still
    // succeeds.
    EXPECT_THAT(WideToMultiByteVector(L"\x20AC\xE9\x4E2D", kWestern), ElementsAre(0x80, 0xE9, '?', 0));
    EXPECT_THAT(WideToMultiByteVector(L"\x20AC\xD83D\xDE00", CP_UTF8),
                ElementsAre(0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0));
    EXPECT_THAT(WideToMultiByteVector(L"", CP_ACP), ElementsAre(0));
    EXPECT_THAT(WideToMultiByteVector(nullptr, CP_ACP), ElementsAre(0));
}

TEST(Text, WidensAWholeStringWithoutATerminator)
{
    // The null in the middle is kept because the length comes from the std::string and not from a
    // terminator.
    EXPECT_EQ(lumo::StringToWString("a\0\x80"s, kWestern), L"a\0\x20AC"s);
    EXPECT_EQ(lumo::StringToWString("", CP_ACP), L"");
}

TEST(Text, AConversionThatFailsThrowsTheSystemsCode)
{
    constexpr unsigned kUnknown = 12345;
    EXPECT_EQ(ThrownCode([] { MultiByteToWideVector("1", kUnknown); }), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ThrownCode([] { WideToMultiByteVector(L"1", kUnknown); }), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ThrownCode([] { lumo::StringToWString("1", kUnknown); }), ERROR_INVALID_PARAMETER);
}

TEST(Text, FormatsNumbersAtTheWidthOfTheirType)
{
    EXPECT_EQ(lumo::ToHexString8(0x0A), L"0A");
    EXPECT_EQ(lumo::ToHexString16(0xBC), L"00BC");
    EXPECT_EQ(lumo::ToHexString32(31), L"0000001F");
    EXPECT_EQ(lumo::ToHexString64(0x0FEDCBA987654321), L"0FEDCBA987654321");
    EXPECT_EQ(lumo::ToDecimalString16(65535), L"65535");

    const std::uint8_t bytes[] = {0x00, 0xFF, 0x1A};
    EXPECT_EQ(lumo::BytesToHexString(bytes, 3), L"00FF1A");
    EXPECT_EQ(lumo::BytesToHexString(bytes, 0), L"");
    // A null pointer is named as such whatever length comes with it.
    EXPECT_EQ(lumo::BytesToHexString(nullptr, 3), L"<null>");
}

TEST(Text, FormatsOnlyWhatFitsWithItsTerminator)
{
    // Room for three characters and the terminator: 123 fits, while 1234 gives -1 and leaves an
    // empty string, not its first digits.
    std::array<wchar_t, 4> buffer{};
    EXPECT_EQ(lumo::FormatString(buffer.data(), buffer.size(), L"%d", 123), 3);
    EXPECT_STREQ(buffer.data(), L"123");
    EXPECT_EQ(lumo::FormatString(buffer.data(), buffer.size(), L"%d", 1234), -1);
    EXPECT_EQ(buffer[0], 0);
}

} // namespace

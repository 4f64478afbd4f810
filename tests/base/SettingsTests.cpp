/*
 * Stores registry values, loads the probe library and compares the text that its settings read
 * back as. A loaded library keeps what it has read, so the order is ScopedSettings, then Set, then
 * a new Probe, and another value needs another load. Missing, mistyped and missized values all end
 * in the default.
 */
#include "tests/base/Helpers.h"
#include "tests/support/Rendezvous.h"
#include "tests/support/ScopedSettings.h"

#include <array>
#include <thread>

namespace
{

constexpr const wchar_t* kPacketSize = L"MaxVdPacketDataSize";
constexpr const wchar_t* kSchemes = L"SupportedPinEncryptionSchemes";
constexpr const wchar_t* kCardNames = L"SmartCardNamesCspOverwrite";
// The trace test reads the switches in this order and expects their records in the same order.
constexpr const wchar_t* kSwitches[] = {
    L"DisableSilentFlagForKspCryptographicOperations",
    L"EnableCspOverwriteForCspRequests",
    L"EnableFullDataQtfTracing",
    L"ForceDisableCryptographicRedirection",
    L"ForceEnableCryptographicRedirection",
    L"ForceRetrieveDefaultContainerViaMinidriver",
};

// The library writes into a buffer of 100 characters that starts as zeros, so a setting that
// writes nothing reads as empty.
std::wstring Read(const Probe& probe, const wchar_t* name)
{
    std::array<wchar_t, 100> text{};
    probe->ReadSetting(name, text.data(), text.size());
    return text.data();
}

// What a newly loaded library makes of the value.
template <class... Value>
std::wstring ReadBack(const wchar_t* name, const Value&... value)
{
    // The values outlive the temporary Probe, which is destroyed at the end of the return
    // statement, so the next call loads the library afresh.
    ScopedSettings values;
    values.Set(name, value...);
    return Read(Probe(), name);
}

TEST(Settings, WithoutTheKeyAllHaveTheirDefaults)
{
    const ScopedSettings values;
    const Probe probe;
    for (const wchar_t* name : kSwitches)
    {
        EXPECT_EQ(Read(probe, name), L"0") << name;
    }
    EXPECT_EQ(Read(probe, kPacketSize), L"2043");
    EXPECT_EQ(Read(probe, kSchemes), L"3");
    EXPECT_EQ(Read(probe, kCardNames), L"");
}

TEST(Settings, EachSwitchFollowsItsOwnValue)
{
    for (const wchar_t* on : kSwitches)
    {
        ScopedSettings values;
        // A number other than 1 turns the switch on too, and still reads back as 1.
        values.Set(on, 2);
        const Probe probe;
        for (const wchar_t* name : kSwitches)
        {
            EXPECT_EQ(Read(probe, name), name == on ? L"1" : L"0") << on << ", " << name;
        }
    }
    // The value exists but holds 0, so its presence alone does not turn the switch on.
    EXPECT_EQ(ReadBack(kSwitches[0], 0U), L"0");
}

TEST(Settings, OnlyThePacketSizeIsClamped)
{
    // The range is 64 to 2043. 0xFFFFFFFF must end at 2043; read as a signed -1, it would end at
    // 64.
    const std::pair<std::uint32_t, const wchar_t*> sizes[] = {
        {0, L"64"}, {63, L"64"}, {65, L"65"}, {2042, L"2042"}, {2044, L"2043"}, {0xFFFFFFFF, L"2043"},
    };
    for (const auto& [stored, used] : sizes)
    {
        EXPECT_EQ(ReadBack(kPacketSize, stored), used) << stored;
    }
    EXPECT_EQ(ReadBack(kSchemes, 0U), L"0");
    EXPECT_EQ(ReadBack(kSchemes, 7U), L"7");
}

TEST(Settings, CardNamesAreSplitAndNotTrimmed)
{
    // The empty pieces at both ends and between the doubled semicolons vanish, while the spaces
    // around Other stay.
    EXPECT_EQ(ReadBack(kCardNames, L";One Card;; Other ;"), L"[One Card][ Other ]");
}

TEST(Settings, AValueOfTheWrongTypeOrSizeCountsAsMissing)
{
    EXPECT_EQ(ReadBack(kPacketSize, L"100"), L"2043");
    // If the size were ignored, the first four bytes would read as 0x01010101 and turn the switch
    // on.
    EXPECT_EQ(ReadBack(kSwitches[0], DWORD{REG_DWORD}, std::vector<std::uint8_t>(8, 1)), L"0");
    // In memory this number is the text AA, which would appear as a card name if the type were
    // ignored.
    EXPECT_EQ(ReadBack(kCardNames, 0x00410041U), L"");
}

TEST(Settings, AChangeTakesEffectOnlyWhenTheLibraryIsLoadedAgain)
{
    ScopedSettings values;
    values.Set(kPacketSize, 100);
    {
        const Probe probe;
        EXPECT_EQ(Read(probe, kPacketSize), L"100");
        // Read while the value is still missing, since an absence has to be kept as firmly as a
        // number.
        EXPECT_EQ(Read(probe, kCardNames), L"");
        values.Set(kPacketSize, 200);
        values.Set(kCardNames, L"Card");
        EXPECT_EQ(Read(probe, kPacketSize), L"100");
        EXPECT_EQ(Read(probe, kCardNames), L"");
    }
    const Probe probe;
    EXPECT_EQ(Read(probe, kPacketSize), L"200");
    EXPECT_EQ(Read(probe, kCardNames), L"[Card]");
}

TEST(Settings, ThreadsMayMakeTheFirstReadTogether)
{
    ScopedSettings values;
    values.Set(kPacketSize, 100);
    values.Set(kCardNames, L"A;B");
    const Probe probe;

    Rendezvous start(4);
    // Declared last and so destroyed first: the threads are joined while the rendezvous, the
    // library and the values still exist.
    std::array<std::jthread, 4> threads;
    for (std::jthread& thread : threads)
    {
        thread = std::jthread([&] {
            EXPECT_TRUE(start.ArriveAndWait());
            EXPECT_EQ(Read(probe, kPacketSize), L"100");
            EXPECT_EQ(Read(probe, kCardNames), L"[A][B]");
        });
    }
}

TEST(Settings, ATraceStartedLaterStillShowsTheSwitchesThatShapeASession)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    ScopedSettings values;
    values.Set(L"ForceEnableCryptographicRedirection", 1);
    const Probe probe;
    probe->RegisterTracing();
    const auto readAll = [&] {
        for (const wchar_t* name : kSwitches)
        {
            Read(probe, name);
        }
    };
    // This pass reads every switch before the capture begins, so the second pass must write
    // records for values that are already known.
    readAll();

    TraceCapture trace;
    readAll();
    // Four of the six switches leave a record; EnableCspOverwriteForCspRequests and
    // EnableFullDataQtfTracing leave none.
    EXPECT_THAT(trace.GetTexts(), testing::ElementsAre(L"DisableSilentFlagForKspCryptographicOperations: false",
                                                       L"ForceDisableCryptographicRedirection: false",
                                                       L"ForceEnableCryptographicRedirection: true",
                                                       L"ForceRetrieveDefaultContainerViaMinidriver: false"));
}

} // namespace

/*
 * Writes trace records in this process and through the probe library and compares what a capture
 * session receives. It covers which flags and levels let a record through, what a record carries,
 * when the arguments of a macro are evaluated and how registration follows the library's load and
 * unload. An OwnTrace listens from its construction to its destruction, so records must be written
 * within its scope.
 */
#include "base/Trace.h"

#include "base/ErrorMaps.h"
#include "base/FsmBase.h"
#include "tests/base/Helpers.h"

namespace
{

using testing::ElementsAre;

// A machine named M, whose name stands before each text that it logs.
struct Machine : lumo::FsmBase
{
    Machine() : FsmBase(L"M") {}
};

// The first letter of each kind of record that gets through: capitals for the macros, small ones for a machine's log.
std::wstring KindsWritten(std::uint32_t flags, std::uint8_t level)
{
    OwnTrace trace(flags, level);
    TRACE_ERROR("E");
    TRACE_WARNING("W");
    TRACE_INFO("I");
    TRACE_ENTRY("N");
    TRACE_VERBOSE("V");
    const Machine machine;
    machine.LogError("e");
    machine.LogInfo("i");
    machine.LogEntry("n");
    machine.LogExit("x");
    machine.LogVerbose("v");

    std::wstring kinds;
    for (const std::wstring& text : trace.GetTexts())
    {
        // A machine's record begins with its name, as in M: e, so the telling letter is the last
        // one.
        kinds += text.back();
    }
    return kinds;
}

TEST(Trace, ARecordNeedsBothItsFlagAndItsLevel)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    // With all flags on, the levels let in errors and warnings at 9, information at 10, entry and
    // exit at 12 and verbose records at 15. With all levels on, a machine's entry and exit go by
    // the information flag, but TRACE_ENTRY has 0x008 for itself. 0xFB4 holds the flags that none
    // of these records uses.
    const struct
    {
        std::uint32_t Flags;
        std::uint8_t Level;
        const wchar_t* Kinds;
    } cases[] = {
        {0xFFF, 8, L""},          {0xFFF, 9, L"EWe"},       {0xFFF, 10, L"EWIei"},      {0xFFF, 11, L"EWIei"},
        {0xFFF, 12, L"EWINeinx"}, {0xFFF, 14, L"EWINeinx"}, {0xFFF, 15, L"EWINVeinxv"}, {0x001, 255, L"Ee"},
        {0x002, 255, L"IVinxv"},  {0x008, 255, L"N"},       {0x040, 255, L"W"},         {0xFB4, 255, L""},
    };
    for (const auto& each : cases)
    {
        EXPECT_EQ(KindsWritten(each.Flags, each.Level), each.Kinds) << each.Flags << ", " << int{each.Level};
    }
}

TEST(Trace, EachFlagIsTheBitThatTraceToolsKnow)
{
    std::uint32_t bit = 1;
    for (const TraceFlag flag : {QTF_ERROR, QTF_INFO, QTF_PRIVATE, QTF_ENTRYEXIT, QTF_PROFILE, QTF_UNITTEST,
                                 QTF_WARNING, QTF_FAILURE, QTF_STARTEND, QTF_LOADUNLOAD, QTF_NOISE, QTF_METRICS})
    {
        // Compares with the current bit and then moves it up, so the seventh flag, QTF_WARNING,
        // must be 0x040 and the twelfth 0x800.
        EXPECT_EQ(flag, std::exchange(bit, bit << 1));
    }
}

TEST(Trace, ARecordTellsItsProviderFileNumberAndLevel)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    OwnTrace trace;
    lumo::trace::SetPrefix("Nimo:");
    // The prefix would otherwise show up in later tests; the guard also runs when an assertion
    // leaves the function early.
    const lumo::ScopeExit restore([] { lumo::trace::SetPrefix(""); });

    // A record's number is its source line by default, so nothing may come between this line and
    // the next.
    const int line = __LINE__ + 1;
    // -2 as 16 bits prints as 0xFFFE, at the width of its type.
    TRACE_INFO("narrow " << L"wide \x20AC " << lumo::Hex(std::int16_t{-2}) << ' ' << 12);
    TRACE_NUMBERED(QTF_METRICS, TraceLevel::Verbose, 700, "numbered");
    // Called for the record that it writes.
    ErrorToNteError(6);
    Machine().LogError("%S %d", L"wide", 3);

    ASSERT_THAT(trace.GetTexts(),
                ElementsAre(L"Nimo: narrow wide \x20AC 0xFFFE 12", L"Nimo: numbered",
                            L"Nimo: ErrorToNteError: 0x00000006 gives 0x80090026", L"Nimo: M: wide 3"));
    const std::vector<TraceRecord>& records = trace.GetRecords();
    EXPECT_EQ(records[0].Number, line);
    EXPECT_EQ(records[1].Number, 700);
    EXPECT_EQ(records[0].Level, 10);
    EXPECT_EQ(records[1].Level, 15);
    EXPECT_EQ(records[2].Provider, L"OstraClient_Smartcard_Driver");
    EXPECT_EQ(records[3].Provider, L"OstraClient_Library_Lumokit");
    // The message id goes by source file: the first two records come from this one, the others
    // from two different ones.
    EXPECT_TRUE(records[0].MessageId == records[1].MessageId);
    EXPECT_FALSE(records[1].MessageId == records[2].MessageId);
    EXPECT_FALSE(records[2].MessageId == records[3].MessageId);
}

TEST(Trace, NothingIsEvaluatedWhileNobodyListens)
{
    // The macro must ask whether anyone listens before it touches its argument, or the increment
    // would happen.
    int evaluated = 0;
    lumo::trace::Register();
    TRACE_ERROR(++evaluated);
    EXPECT_EQ(evaluated, 0);
}

TEST(Trace, NothingIsEvaluatedForAnotherFlagOrAfterTheSession)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    int evaluated = 0;
    {
        const OwnTrace trace(QTF_ERROR);
        TRACE_ERROR(++evaluated);
        TRACE_INFO(++evaluated);
    }
    TRACE_ERROR(++evaluated);
    EXPECT_EQ(evaluated, 1);
}

TEST(Trace, NoTextBreaksARecordOrItsCaller)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    OwnTrace trace;
    TRACE_INFO(std::wstring(L"a\0b", 3));
    TRACE_INFO(std::wstring(100'000, L'x'));
    // Reading past the end of the empty string throws inside the macro's argument; the exception
    // must stay there, and no record is written. The null above becomes a space, and the long text
    // is cut to 30,000 characters.
    TRACE_INFO(std::wstring().at(1));
    EXPECT_THAT(trace.GetTexts(), ElementsAre(L"a b", std::wstring(30'000, L'x')));
}

// A load may follow a close while an earlier load still holds the library, so a removal allows the next registration.
TEST(Trace, TheProviderIsRegisteredOnceUntilItIsRemoved)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    TraceCapture trace;
    // Other providers may be registered already, so only the difference counts.
    const std::size_t others = standin::posix::CountTraceProviders();
    for (int load = 0; load < 2; ++load)
    {
        const Probe probe;
        probe->TraceInfo(L"before");
        probe->RegisterTracing();
        probe->RegisterTracing();
        EXPECT_EQ(standin::posix::CountTraceProviders(), others + 1);
        probe->TraceInfo(L"registered");

        probe->UnregisterTracing();
        EXPECT_EQ(standin::posix::CountTraceProviders(), others);
        probe->TraceInfo(L"removed");
        probe->RegisterTracing();
        EXPECT_EQ(standin::posix::CountTraceProviders(), others + 1);
        probe->TraceInfo(L"again");
    }
    // Each round ends with the provider registered, so the end of the Probe has to remove it.
    EXPECT_EQ(standin::posix::CountTraceProviders(), others);
    EXPECT_THAT(trace.GetTexts(), ElementsAre(L"registered", L"again", L"registered", L"again"));
}

} // namespace

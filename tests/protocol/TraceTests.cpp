#include "tests/protocol/WireFixture.h"

#include "base/Trace.h"
#include "tests/support/TraceCapture.h"

namespace
{

class ProtocolTraces : public WireFixture
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_TRACE_CAPTURE();
        lumo::trace::Register();
    }
};

IN_BOTH_HEADER_MODES(ProtocolTraces);

TEST_P(ProtocolTraces, AFailedCryptoRequestNamesItsLayoutAndNotItsPin)
{
    TraceCapture traces;
    EXPECT_EQ(ReadError(Packet(40, "##0 ##0 ##0 ##0 ##0 @36 #12 ##0 #2 #2 '918273'")), kMalformed);
    EXPECT_TRUE(traces.Contains(L"TOLVA_CRYPT_VERIFY_PIN_REQUEST_2"));
    EXPECT_FALSE(traces.Contains(L"918273"));
    EXPECT_FALSE(traces.Contains(L"390031003800"));
}

TEST_P(ProtocolTraces, ASplitResponseTracesItsContinuationsButByDefaultNoData)
{
    TraceCapture traces;
    const auto control = Answer<MsgSCardControlRsp>();
    control->OutBuffer = Bytes(53 - Shift(), 0xAB);
    WriteAll(*control, 64);
    EXPECT_TRUE(
        traces.Contains(L"MsgSCardAuxiliaryControlRsp: ExecCtx: 7 Result: 0x00000000 RawData Size: 5 LastCmd: 1"));
    EXPECT_FALSE(traces.Contains(L"ABABAB"));
}

} // namespace

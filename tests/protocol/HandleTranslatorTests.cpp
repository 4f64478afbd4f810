#include "tests/protocol/WireFixture.h"

#include "base/Thread.h"
#include "base/Trace.h"
#include "tests/support/TestAllocator.h"
#include "tests/support/TraceCapture.h"

#include <array>
#include <new>
#include <optional>
#include <set>

namespace
{

TEST(HandleIdPool, SkipsTheReservedValuesWhenItWraps)
{
    HandleIdPool pool(0xFFFFFFFD);
    EXPECT_EQ(pool.Allocate(), 0xFFFFFFFEU);
    EXPECT_EQ(pool.Allocate(), 1U);
    pool.Free(1);
    EXPECT_EQ(pool.Allocate(), 2U);
}

TEST(HandleIdPool, SkipsWhatIsStillInUseOnItsNextLap)
{
    HandleIdPool pool(0xFFFFFFFD);
    for (int i = 0; i < 4; ++i)
    {
        pool.Allocate();
    }
    pool.Free(2);

    pool.Counter = 0xFFFFFFFD;
    EXPECT_EQ(pool.Allocate(), 2U);
    EXPECT_EQ(pool.Allocate(), 4U);
}

TEST(HandleTranslator, KeepsContextsCardsAndSessionsApart)
{
    NimoHandleTranslatorMgr session;
    NimoHandleTranslatorMgr other;
    const std::uint32_t context = session.AddContext(0x100000001);
    const std::uint32_t card = session.AddHandle(0x200000002);
    EXPECT_EQ(context >> 16, 0xCD01U);
    EXPECT_EQ(card >> 16, 0xEA01U);
    EXPECT_EQ(other.AddContext(5), context + 1);

    EXPECT_TRUE(session.TranslateContext(card).NamesNothing);
    EXPECT_TRUE(session.TranslateHandle(context).NamesNothing);
    EXPECT_TRUE(other.TranslateContext(context).NamesNothing);

    other.RemoveContext(context);
    session.RemoveContext(card);
    EXPECT_EQ(session.TranslateContext(context).Local, 0x100000001U);
    EXPECT_EQ(session.TranslateHandle(card).Local, 0x200000002U);
}

// What a binding held is given back at its end. Its identifiers are known still, a release or disconnect of one too, so
// that a request naming one can be answered; but they translate to nothing. They stay in use until the translator
// goes: handed out again, one could stand for a handle of the new binding.
TEST(HandleTranslator, IdentifiersOfAnEndedBindingStayKnownAndNameNothing)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    std::optional<NimoHandleTranslatorMgr> translator(std::in_place);
    const std::uint32_t context = translator->AddContext(0x100000001);
    const std::uint32_t card = translator->AddHandle(0x200000002);
    translator->EndBinding();
    for (int i = 0; i < 2; ++i)
    {
        const HandleTranslation<SCARDCONTEXT> oldContext = translator->TranslateContext(context);
        const HandleTranslation<SCARDHANDLE> oldCard = translator->TranslateHandle(card);
        EXPECT_TRUE(oldContext.NamesNothing && oldCard.NamesNothing);
        EXPECT_EQ(oldContext.Local, 0U);
        EXPECT_EQ(oldCard.Local, 0U);
        translator->RemoveContext(context);
        translator->RemoveHandle(card);
    }
    EXPECT_FALSE(translator->TranslateContext(translator->AddContext(0x100000001)).NamesNothing);
    EXPECT_TRUE(translator->TranslateContext(card).NamesNothing);

    // The allocator warns of an identifier that it is given back twice.
    lumo::trace::Register();
    {
        TraceCapture warnings(QTF_WARNING);
        translator.reset();
        EXPECT_FALSE(warnings.Contains(L"is not in use"));
    }
    lumo::trace::Unregister();
}

// The allocator lasts as long as the process, so whatever identifier it is not given back stays in its tables.
TEST(HandleTranslator, GivesEveryIdentifierBackSoThatSessionsNeedNoMoreMemory)
{
    const auto session = [] {
        NimoHandleTranslatorMgr translator;
        for (SCARDHANDLE handle = 1; handle <= 100; ++handle)
        {
            translator.RemoveContext(translator.AddContext(handle));
            translator.RemoveHandle(translator.AddHandle(handle));
        }
        // The session ends with these open, in the binding before the last and in the last.
        translator.AddContext(1);
        translator.AddHandle(1);
        translator.EndBinding();
        translator.AddContext(2);
        translator.AddHandle(2);
    };
    // The allocator and its tables reach their size.
    session();

    const std::ptrdiff_t before = LiveBlocksOnThisThread();
    // Called as a function, operator new is never left out by the compiler.
    void* const probe = ::operator new(1);
    const std::ptrdiff_t withProbe = LiveBlocksOnThisThread();
    ::operator delete(probe);
    ASSERT_EQ(withProbe, before + 1) << "The program's own operator new is not in use";
    for (int i = 0; i < 10; ++i)
    {
        session();
    }
    EXPECT_EQ(LiveBlocksOnThisThread(), before);
}

// Opens handles in a session, and closes every other one again.
class Churn : public lumo::Thread
{
public:
    explicit Churn(const NimoCapabilities& caps) : Caps(caps) {}

    std::vector<std::uint32_t> Ids;

private:
    void Run() override
    {
        for (SCARDHANDLE card = 0; card < 500; ++card)
        {
            Ids.push_back(Caps.HandleTranslator->AddHandle(card));
            EXPECT_EQ(Caps.HandleTranslator->TranslateHandle(Ids.back()).Local, card);
            if (card % 2 != 0)
            {
                Caps.HandleTranslator->RemoveHandle(Ids.back());
            }
        }
    }

    NimoCapabilities Caps;
};

TEST(HandleTranslator, HandsOutNoIdentifierTwiceAcrossThreadsAndSessions)
{
    const NimoCapabilities first;
    const NimoCapabilities second;
    const std::array threads{lumo::MakeRef<Churn>(first), lumo::MakeRef<Churn>(first), lumo::MakeRef<Churn>(second),
                             lumo::MakeRef<Churn>(second)};
    for (const auto& thread : threads)
    {
        thread->Start();
    }
    std::set<std::uint32_t> ids;
    for (const auto& thread : threads)
    {
        thread->Join();
        ids.insert(thread->Ids.begin(), thread->Ids.end());
    }
    EXPECT_EQ(ids.size(), 2000U);
}

} // namespace

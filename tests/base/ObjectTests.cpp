#include "base/Object.h"

#include "tests/base/Helpers.h"

#include <thread>

namespace
{

using lumo::MakeRef;
using lumo::RefPtr;

struct Node : lumo::Object
{
    explicit Node(std::atomic<int>& destroyed) : Destroyed(destroyed) {}
    ~Node() override { ++Destroyed; }

    std::atomic<int>& Destroyed;
    RefPtr<Node> Next;
};

TEST(RefPtr, TheLastHolderDestroysTheObject)
{
    std::atomic<int> destroyed = 0;
    RefPtr<Node> first = MakeRef<Node>(destroyed);
    RefPtr<Node> second = first;
    RefPtr<lumo::Object> third = first;
    const RefPtr<Node>& same = first;
    first = same;
    second = first;

    first = nullptr;
    second = RefPtr<Node>();
    EXPECT_EQ(destroyed, 0);
    third = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST(RefPtr, CanBeAssignedFromAPointerThatItsOldObjectOwns)
{
    std::atomic<int> destroyed = 0;
    RefPtr<Node> head = MakeRef<Node>(destroyed);
    head->Next = MakeRef<Node>(destroyed);
    head->Next->Next = MakeRef<Node>(destroyed);
    const Node* last = head->Next->Next.Get();

    head = head->Next;
    EXPECT_EQ(destroyed, 1);
    head = std::move(head->Next);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(head.Get(), last);
}

TEST(RefPtr, ThreadsShareAnObjectAndOneOfThemDestroysIt)
{
    std::atomic<int> destroyed = 0;
    {
        std::vector<std::jthread> threads(4);
        const RefPtr<Node> node = MakeRef<Node>(destroyed);
        for (std::jthread& thread : threads)
        {
            thread = std::jthread([node] { const std::vector<RefPtr<Node>> copies(20'000, node); });
        }
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(Object, DescribesItselfByAddressUnlessAnHeirKnowsBetter)
{
    struct Named : lumo::Object
    {
        void Print(std::wostream& out) const override { out << L"named"; }
    };
    const lumo::Object plain;

    EXPECT_EQ(plain.GetTypeId(), 10001U);
    EXPECT_EQ(std::stoull(plain.ToString(), nullptr, 16), reinterpret_cast<std::uintptr_t>(&plain));
    EXPECT_EQ(Named().ToString(), L"named");
}

TEST(Win32Error, HasItsCodeAsEightHexadecimalDigits)
{
    EXPECT_STREQ(lumo::Win32Error(5).what(), "Win32 error: 0x00000005");
    EXPECT_STREQ(lumo::Win32Error(0x8010006B).what(), "Win32 error: 0x8010006B");
}

TEST(Win32Error, AnyExceptionHasAResultCode)
{
    const auto codeOf = [](const auto& exception) {
        try
        {
            throw exception;
        }
        catch (const std::exception&)
        {
            return lumo::CodeOfCurrentException(/*outOfMemory=*/1, /*anyOther=*/2);
        }
    };
    EXPECT_EQ(codeOf(lumo::Win32Error(77)), 77U);
    EXPECT_EQ(codeOf(std::bad_alloc()), 1U);
    EXPECT_EQ(codeOf(std::runtime_error("other")), 2U);
}

std::vector<int> ClosedHandles;

void CloseNumber(int handle)
{
    ClosedHandles.push_back(handle);
}

TEST(Unique, ClosesEachHandleThatItStillOwnsOnce)
{
    using Owner = lumo::Unique<int, CloseNumber>;
    ClosedHandles.clear();
    {
        Owner first(1);
        Owner second(std::move(first));
        second = Owner(2);
        *second.Put() = 3;
        EXPECT_EQ(Owner(4).Detach(), 4);
    }
    EXPECT_THAT(ClosedHandles, testing::ElementsAre(1, 2, 3));
}

} // namespace

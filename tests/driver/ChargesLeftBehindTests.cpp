// The check at unload that tells of a charge of the request budget left behind. Every test of the loaded library relies
// on it to see a request that outlived its answer, so it must not go silent.

#include "base/Win32.h"
#include "tests/support/DebugOutput.h"

#include <gmock/gmock.h>

using namespace testing;

namespace
{

TEST(ChargesLeftBehind, AreToldWhenTheLibraryIsFreed)
{
    TakeDebugOutput();
    for (const std::size_t kept : {std::size_t{0}, std::size_t{5000}})
    {
        SCOPED_TRACE(kept);
        const HMODULE probe = LoadLibraryW(L"budgetprobe.dll");
        ASSERT_NE(probe, nullptr) << "budgetprobe.dll does not load";
        const auto keepCharge =
            reinterpret_cast<bool (*)(std::size_t)>(reinterpret_cast<void (*)()>(GetProcAddress(probe, "KeepCharge")));
        ASSERT_NE(keepCharge, nullptr);
        if (kept != 0)
        {
            EXPECT_TRUE(keepCharge(kept));
        }
        ASSERT_TRUE(FreeLibrary(probe));
        ASSERT_EQ(GetModuleHandleW(L"budgetprobe.dll"), nullptr);

        const std::vector<std::wstring> told = TakeDebugOutput();
        if (kept == 0)
        {
            EXPECT_THAT(told, IsEmpty());
        }
        else
        {
            EXPECT_THAT(told, ElementsAre(L"Nimo: 5000 bytes of the request budget were never given back\n"));
        }
    }
}

} // namespace

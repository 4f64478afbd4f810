#include "tests/support/PatienceNotes.h"

#include "standin/Patience.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace
{

// Failures may be reported on any thread, and with GoogleTest's own lock held.
class PatienceNotes : public testing::EmptyTestEventListener
{
public:
    void OnTestStart(const testing::TestInfo& test) override
    {
        const std::lock_guard lock(Mutex);
        CurrentTest = std::string(test.test_suite_name()) + "." + test.name();
    }

    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (!result.failed() || !standin::Patience::IsSpent())
        {
            return;
        }
        const std::lock_guard lock(Mutex);
        // The first failure since is most likely that of the wait itself.
        if (SpentIn.empty())
        {
            SpentIn = CurrentTest;
            return;
        }
        std::printf("It follows an earlier failure: %s ran out of patience in %s, and since then no wait waits.\n",
                    standin::Patience::FirstSpent().c_str(), SpentIn.c_str());
        std::fflush(stdout);
    }

    // A wait may run out without a failure of its own.
    void OnTestEnd(const testing::TestInfo& /*test*/) override
    {
        const std::lock_guard lock(Mutex);
        if (SpentIn.empty() && standin::Patience::IsSpent())
        {
            SpentIn = CurrentTest;
        }
        CurrentTest = "no test";
    }

private:
    std::mutex Mutex;
    std::string CurrentTest = "no test";
    std::string SpentIn; // The test in which the patience ran out, once it has.
};

} // namespace

void NoteFailuresAfterSpentPatience()
{
    testing::UnitTest::GetInstance()->listeners().Append(new PatienceNotes);
}

#include "tests/support/PosixLayer.h"

#include <stdexcept>

// Built for Windows only, so that the tests which skip there still link.
namespace standin::posix
{
namespace
{

[[noreturn]] void Refuse()
{
    throw std::logic_error("This test needs SKIP_WITHOUT_POSIX_LAYER");
}

} // namespace

std::size_t CountOpenHandles()
{
    Refuse();
}

std::size_t CountBusyThreads()
{
    Refuse();
}

std::size_t CountSatisfiedWaits()
{
    Refuse();
}

std::size_t CountUnfinishedCallbacks()
{
    Refuse();
}

bool IsCurrentThreadAwaited()
{
    Refuse();
}

bool IsPoolThread()
{
    Refuse();
}

bool IsCreatedThread()
{
    Refuse();
}

// The tests run as an administrator there, who may write under HKEY_LOCAL_MACHINE anyway.
AdministratorRights::AdministratorRights() noexcept = default;

AdministratorRights::~AdministratorRights() = default;

void SetWindowsVersion(DWORD, DWORD)
{
    Refuse();
}

void FailOnce(Call, DWORD, unsigned)
{
    Refuse();
}

bool CancelFailures()
{
    Refuse();
}

HeldTimeouts::HeldTimeouts(DWORD)
{
    Refuse();
}

HeldTimeouts::~HeldTimeouts() = default;

std::size_t HeldTimeouts::Count() const
{
    Refuse();
}

void HeldTimeouts::RunOut()
{
    Refuse();
}

void StartTraceSession(const GUID&, std::uint32_t, std::uint8_t)
{
    Refuse();
}

void StopTraceSession()
{
    Refuse();
}

std::vector<std::vector<std::uint8_t>> TakeTraceRecords()
{
    Refuse();
}

std::size_t CountTraceProviders()
{
    Refuse();
}

} // namespace standin::posix

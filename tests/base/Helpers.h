#pragma once

#include "base/Ownership.h"
#include "base/Win32Error.h"
#include "tests/base/ProbeLibrary.h"
#include "tests/support/ThrownCode.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <gmock/gmock.h>

#include <stdexcept>

inline constexpr auto kPatienceMs = static_cast<std::uint32_t>(standin::kPatience.count());

// Waits for one of the library's own objects with the program's patience (standin/Patience.h).
template <class Waitable>
[[nodiscard]] bool WaitPatiently(Waitable& object, WaitSite where = WaitSite::Here())
{
    if (object.Wait(standin::Patience::IsSpent() ? 0 : kPatienceMs))
    {
        return true;
    }
    standin::Patience::Spend(where.Describe());
    return false;
}

// Captures the records of the copy of the library that is linked into the test program.
struct OwnTrace : TraceCapture
{
    explicit OwnTrace(std::uint32_t flags = 0xFFFFFFFF, std::uint8_t level = 0xFF) : TraceCapture(flags, level)
    {
        lumo::trace::Register();
    }
};

// One reference to baseprobe.dll.
class Probe
{
public:
    static constexpr const wchar_t* kName = L"baseprobe.dll";

    static bool IsLoaded() { return GetModuleHandleW(kName) != nullptr; }

    Probe() : Library(LoadLibraryW(kName))
    {
        if (!Library)
        {
            throw std::runtime_error("baseprobe.dll does not load");
        }
        Api = lumo::GetExport<GetProbeApiProc>(Library, "GetProbeApi")();
    }

    const ProbeApi* operator->() const noexcept { return Api; }
    void Free() noexcept { Library.Reset(); }

private:
    lumo::UniqueModule Library;
    const ProbeApi* Api = nullptr;
};

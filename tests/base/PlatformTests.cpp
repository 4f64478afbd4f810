#include "base/Sync.h"
#include "tests/base/Helpers.h"
#include "tests/support/ScopedSettings.h"

#include <array>

// Win32 itself, where the other tests do not reach it. That these pass under Wine too shows our own layer to be true.
namespace
{

template <class Result>
testing::AssertionResult FailedWith(Result result, DWORD expected)
{
    const DWORD error = GetLastError();
    return !result && error == expected ? testing::AssertionSuccess()
                                        : testing::AssertionFailure() << "the last error is " << error;
}

TEST(Platform, RefusesAClosedHandleAndOneOfAnotherKind)
{
    const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    const lumo::Semaphore semaphore;
    EXPECT_TRUE(FailedWith(ReleaseSemaphore(event, 1, nullptr), ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FailedWith(SetEvent(semaphore.GetHandle()), ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FailedWith(ResumeThread(event) != MAXDWORD, ERROR_INVALID_HANDLE));

    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(FailedWith(WaitForSingleObject(event, 0) != WAIT_FAILED, ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FailedWith(CloseHandle(event), ERROR_INVALID_HANDLE));
}

TEST(Platform, CountsTheReferencesToALibraryUnderAnyOfItsNames)
{
    const HMODULE library = LoadLibraryW(L"BaseProbe");
    ASSERT_NE(library, nullptr);
    std::array<wchar_t, 1000> path{};
    ASSERT_NE(GetModuleFileNameW(library, path.data(), DWORD{path.size()}), 0U);
    const auto* code = reinterpret_cast<const wchar_t*>(GetProcAddress(library, "GetProbeApi"));

    HMODULE byAddress = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, code, &byAddress));
    EXPECT_EQ(byAddress, library);
    EXPECT_EQ(LoadLibraryW(path.data()), library);
    EXPECT_EQ(LoadLibraryExW(L"BASEPROBE.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), library);
    for (int references = 4; references > 0; --references)
    {
        EXPECT_EQ(GetModuleHandleW(Probe::kName), library);
        EXPECT_TRUE(FreeLibrary(library));
    }
    EXPECT_TRUE(FailedWith(GetModuleHandleW(Probe::kName), ERROR_MOD_NOT_FOUND));
}

TEST(Platform, FindsNoLibraryOrExportInTheWrongPlace)
{
    EXPECT_TRUE(FailedWith(LoadLibraryW(L"nowhere.dll"), ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(FailedWith(LoadLibraryExW(Probe::kName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), ERROR_MOD_NOT_FOUND));

    const Probe probe;
    EXPECT_TRUE(FailedWith(GetProcAddress(GetModuleHandleW(Probe::kName), "SetEvent"), ERROR_PROC_NOT_FOUND));
}

TEST(Platform, AZeroedBlockStaysZeroedWhenItGrows)
{
    auto* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 2));
    block[1] = 7;
    block = static_cast<BYTE*>(HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, block, 4));
    EXPECT_THAT(std::vector(block, block + 4), testing::ElementsAre(0, 7, 0, 0));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    EXPECT_EQ(LocalFree(LocalAlloc(LPTR, 4)), nullptr);
}

TEST(Platform, TellsItsVersionOnlyIntoARecordOfAKnownSize)
{
    OSVERSIONINFOEXW version{};
    auto* head = reinterpret_cast<OSVERSIONINFOW*>(&version);
    EXPECT_FALSE(GetVersionExW(head));

    version.dwOSVersionInfoSize = 284;
    EXPECT_TRUE(GetVersionExW(head));
    EXPECT_GE(version.dwMajorVersion, 6U);
}

// Whoever creates a key under HKEY_LOCAL_MACHINE plays the administrator, and even so has only the rights asked for.
// A user, as the driver runs, may open or "create" an existing key there for reading only. Otherwise a driver could
// create its settings key, or create it for reading and then write to it, which no user may do there.
TEST(Platform, GivesAKeyCreatedUnderTheMachineOnlyTheRightsAskedFor)
{
    const ScopedSettings machine; // A private HKEY_LOCAL_MACHINE, in which new keys must be volatile.
    const auto create = [](DWORD access, LSTATUS expected = ERROR_SUCCESS) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, LR"(SOFTWARE\Nimo Platform)", 0, nullptr, REG_OPTION_VOLATILE,
                                  access, nullptr, &key, nullptr),
                  expected);
        return key;
    };
    const DWORD one = 1;
    const auto* data = reinterpret_cast<const BYTE*>(&one);
    if (kHasPosixLayer)
    {
        EXPECT_EQ(create(KEY_READ, ERROR_ACCESS_DENIED), nullptr);
    }

    HKEY reading = nullptr;
    HKEY writing = nullptr;
    {
        const standin::posix::AdministratorRights administrator;
        reading = create(KEY_READ);
        writing = create(KEY_SET_VALUE);
    }
    EXPECT_EQ(RegSetValueExW(reading, L"Value", 0, REG_DWORD, data, sizeof one), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(writing, L"Value", 0, REG_DWORD, data, sizeof one), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(writing, L"Value", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(reading, L"Value", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(reading), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(writing), ERROR_SUCCESS);

    // As a user, once the key exists.
    const HKEY opened = create(KEY_READ);
    EXPECT_EQ(RegQueryValueExW(opened, L"Value", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);
    if (kHasPosixLayer)
    {
        EXPECT_EQ(create(KEY_SET_VALUE, ERROR_ACCESS_DENIED), nullptr);
    }
}

} // namespace

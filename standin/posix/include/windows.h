#pragma once

// The core of Win32, as far as this project uses it. Integer types have their Windows widths. A wchar_t is wider than
// on Windows, but still holds one UTF-16 unit.

#include <winerror.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#define WINAPI
#define CALLBACK
#define __declspec(what) POSIX_DECLSPEC_##what
#define POSIX_DECLSPEC_dllexport __attribute__((visibility("default")))

#define FALSE 0
#define TRUE 1

using BOOL = int;
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using UINT = unsigned;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONGLONG = long long;
using ULONG64 = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using LSTATUS = LONG;

using PVOID = void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;

using HANDLE = void*;
using HLOCAL = void*;
using HMODULE = struct OpaqueModule*;
using HINSTANCE = HMODULE;
using HKEY = struct OpaqueKey*;
using PTP_CALLBACK_INSTANCE = struct PoolCallbackInstance*;
using PTP_CALLBACK_ENVIRON = struct OpaquePoolEnvironment*;

constexpr DWORD MAXDWORD = 0xFFFFFFFF;

struct GUID
{
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];

    bool operator==(const GUID&) const = default;
};

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

struct CRITICAL_SECTION
{
    pthread_mutex_t Mutex;
};

// The text has 16-bit units here too: the caller tells the two records apart by their size.
struct OSVERSIONINFOW
{
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char16_t szCSDVersion[128];
};

struct OSVERSIONINFOEXW : OSVERSIONINFOW
{
    BYTE ServicePackAndProduct[8];
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);

using FARPROC = LONG_PTR (*)();
using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
using PTP_SIMPLE_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, void* context);

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr int MAXIMUM_WAIT_OBJECTS = 64;
constexpr int CREATE_SUSPENDED = 0x4;

constexpr int DLL_PROCESS_DETACH = 0;
constexpr int DLL_PROCESS_ATTACH = 1;
constexpr int LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
constexpr int GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr int GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

constexpr int HEAP_ZERO_MEMORY = 0x8;
constexpr int LMEM_FIXED = 0x0;
constexpr int LMEM_ZEROINIT = 0x40;
constexpr int LPTR = LMEM_FIXED | LMEM_ZEROINIT;

constexpr int CP_ACP = 0; // Always Western European, 1252.
constexpr int CP_UTF8 = 65001;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(LONG_PTR{INT32_MIN}))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(LONG_PTR{INT32_MIN + 1}))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(LONG_PTR{INT32_MIN + 2}))

constexpr int KEY_QUERY_VALUE = 0x1;
constexpr int KEY_SET_VALUE = 0x2;
constexpr int KEY_CREATE_SUB_KEY = 0x4;
constexpr int KEY_READ = 0x20019;
constexpr int KEY_ALL_ACCESS = 0xF003F;
constexpr int KEY_WOW64_64KEY = 0x100;
constexpr int KEY_WOW64_32KEY = 0x200;
constexpr int REG_OPTION_VOLATILE = 1;

constexpr int REG_NONE = 0;
constexpr int REG_SZ = 1;
constexpr int REG_EXPAND_SZ = 2;
constexpr int REG_BINARY = 3;
constexpr int REG_DWORD = 4;

inline void* SecureZeroMemory(void* memory, SIZE_T size)
{
    explicit_bzero(memory, size);
    return memory;
}

#pragma GCC visibility push(default)
extern "C"
{
// A library may define this. It is called if LoadLibrary itself mapped the library, not for a link-time dependency.
BOOL DllMain(HINSTANCE, DWORD, void*);

// The process.
DWORD GetLastError();
void SetLastError(DWORD error);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
DWORD GetTickCount();
void OutputDebugStringW(const wchar_t* text);
BOOL GetVersionExW(OSVERSIONINFOW* version);
DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);
BOOL SetEnvironmentVariableA(const char* name, const char* value);

// Memory.
HANDLE GetProcessHeap();
void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
void* HeapReAlloc(HANDLE heap, DWORD flags, void* memory, SIZE_T size);
SIZE_T HeapSize(HANDLE heap, DWORD flags, const void* memory);
BOOL HeapFree(HANDLE heap, DWORD flags, void* memory);
HLOCAL LocalAlloc(UINT flags, SIZE_T size);
HLOCAL LocalFree(HLOCAL memory);

// Locks.
void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

// Kernel objects. They have no names, and a wait for several is a wait for any of them.
BOOL CloseHandle(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitForAll, DWORD milliseconds);
HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL signalled, const wchar_t* name);
BOOL SetEvent(HANDLE handle);
BOOL ResetEvent(HANDLE handle);
HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* security, LONG initialCount, LONG maximumCount, const wchar_t* name);
BOOL ReleaseSemaphore(HANDLE handle, LONG count, LONG* previousCount);

// Threads. One can be suspended only before it has begun to run.
HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, void* parameter,
                    DWORD flags, DWORD* id);
DWORD SuspendThread(HANDLE handle);
DWORD ResumeThread(HANDLE handle);

// The process's thread pool.
BOOL TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, void* context, PTP_CALLBACK_ENVIRON environment);
void FreeLibraryWhenCallbackReturns(PTP_CALLBACK_INSTANCE instance, HMODULE module);

// Libraries. A bare name is looked for among those loaded, beside the program, and in system32 beside the program.
HMODULE LoadLibraryW(const wchar_t* name);
HMODULE LoadLibraryExW(const wchar_t* name, HANDLE file, DWORD flags);
BOOL FreeLibrary(HMODULE module);
HMODULE GetModuleHandleW(const wchar_t* name);
BOOL GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module);
DWORD GetModuleFileNameW(HMODULE module, wchar_t* path, DWORD room);
FARPROC GetProcAddress(HMODULE module, const char* name);

// The registry. It lives in memory, and its data are plain bytes: a string is UTF-16LE, not an array of wchar_t.
LSTATUS RegOpenKeyExW(HKEY parent, const wchar_t* subkey, DWORD options, DWORD access, HKEY* key);
LSTATUS RegCreateKeyExW(HKEY parent, const wchar_t* subkey, DWORD reserved, wchar_t* keyClass, DWORD options,
                        DWORD access, SECURITY_ATTRIBUTES* security, HKEY* key, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegDeleteTreeW(HKEY parent, const wchar_t* subkey);
LSTATUS RegOverridePredefKey(HKEY root, HKEY replacement);
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

// Code pages.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, wchar_t* out, int room);
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* text, int length, char* out, int room,
                        const char* defaultChar, BOOL* usedDefaultChar);
}
#pragma GCC visibility pop

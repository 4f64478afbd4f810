#pragma once

// Controls the software that comes with the simulated cards: a KSP and a CSP, both in ncrypt.dll (CMake target
// standin_providers), and a card module in the system directory. Any thread may call anything here. As with the
// service, no exception may pass in either direction.
//
//     providers::RegisterCsp();
//     const Card card = MakeCard({.Keys = {MakeKey(L"Logon", AT_KEYEXCHANGE)}, .DefaultContainer = L"Logon"});
//     service::RegisterCardType({L"Test Card", card.Atr, kCspName, kKspName, kCardModuleName});
//     service::PlugReader({L"Reader"}, card);

#include "standin/card/Interception.h"
#include "standin/card/providers/Token.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace standin
{

inline constexpr wchar_t kKspName[] = L"Nimo Test Key Storage Provider";
inline constexpr wchar_t kCspName[] = L"Nimo Test Crypto Provider";
inline constexpr wchar_t kCardModuleName[] = L"nimotestcard.dll";

// Installed as well, each the same as the one above, but no card type names them.
inline constexpr wchar_t kOtherKspName[] = L"Nimo Other Key Storage Provider";
inline constexpr wchar_t kOtherCspName[] = L"Nimo Other Crypto Provider";

namespace providers
{

// Enters the CSP under both its names, under whatever HKEY_LOCAL_MACHINE stands for now, so it has to follow any
// override of that key.
STANDIN_PROVIDERS_API void RegisterCsp() noexcept;

// Forgets all rules, the log, and whatever is open.
STANDIN_PROVIDERS_API void Reset() noexcept;

// Calls

// Beside each: what its Name, Number and Value are.
enum class Api
{
    OpenStorageProvider, // provider
    EnumKeys,
    OpenKey,     // container, key spec
    ImportKey,   // blob type
    GetProperty, // property
    SetProperty, // property, -, the text with as many terminators as it came with
    SignHash,    // hash of the padding, salt size
    Decrypt,     // hash of the padding, label size
    SecretAgreement,
    DeriveKey, // function, number of parameters
    FreeObject,
    FreeBuffer,

    CspAcquireContext, // container
    CspReleaseContext,
    CspGetProvParam, // -, parameter
    CspSetProvParam, // -, parameter, the PIN and its terminator
    CspGetUserKey,   // -, key spec
    CspGetKeyParam,  // -, parameter
    CspDecrypt,
    CspDestroyKey,
    CspCreateHash,   // -, algorithm
    CspSetHashParam, // -, parameter
    CspSignHash,     // -, key spec
    CspDestroyHash,

    CardAcquireContext, // card type
    CardReadFile,       // directory/file
    CardDeleteContext,
};

struct Call
{
    Api Function;
    std::wstring Name = {};
    DWORD Number = 0;
    std::wstring Value = {};
    DWORD Flags = 0;

    // Made without a buffer, to learn the size.
    bool SizeQuery = false;

    // Where the caller keeps the Value.
    const void* Source = nullptr;
};

using Filter = CallFilter<Call>;

// In place of a code: the CSP reports a failure, with a last error of 0.
inline constexpr LONG kNoLastError = -1;

// The next so many of these calls do nothing but fail with the code.
STANDIN_PROVIDERS_API void Fail(Filter calls, LONG code, std::size_t times = 1) noexcept;

// Drops the failures and misreported sizes that no call has met yet.
STANDIN_PROVIDERS_API void ForgetFailures() noexcept;

// The next of these calls does its work, and then claims this size for its result.
STANDIN_PROVIDERS_API void MisreportSize(Filter calls, DWORD size) noexcept;

// Keeps calls from taking effect, from its construction until it is released or destroyed.
class STANDIN_PROVIDERS_API Hold
{
public:
    explicit Hold(Filter calls) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    // Until a call has been caught; false when a generous deadline has passed.
    [[nodiscard]] bool WaitUntilHeld() const noexcept;
    void Release() const noexcept;

private:
    std::uint64_t Id;
};

// Empties the log and records every call from now on, in the order of their beginning.
STANDIN_PROVIDERS_API void StartLog() noexcept;
STANDIN_PROVIDERS_API std::vector<Call> Calls() noexcept;
STANDIN_PROVIDERS_API std::vector<Call> Calls(const Filter& calls) noexcept;

// Open objects

// What callers still have to give back, and their mistakes; all zero when everything went well.
struct OpenCounts
{
    std::size_t Providers = 0; // Of the KSP; a context of the CSP or of the card module is a context.
    std::size_t Keys = 0;
    std::size_t Secrets = 0;
    std::size_t Buffers = 0;
    std::size_t Contexts = 0;
    std::size_t Hashes = 0;

    // Accepted and not cleared since. Like a real provider's cache, a PIN outlives the handle that it was set on.
    std::size_t Pins = 0;
    std::size_t InvalidHandles = 0;

    bool operator==(const OpenCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const OpenCounts& open)
{
    return out << open.Providers << " providers, " << open.Keys << " keys, " << open.Secrets << " secrets, "
               << open.Buffers << " buffers, " << open.Contexts << " contexts, " << open.Hashes << " hashes, "
               << open.Pins << " PINs, " << open.InvalidHandles << " uses of invalid handles";
}

STANDIN_PROVIDERS_API OpenCounts CountOpen() noexcept;

// Until the counts meet the condition, which runs under the providers' lock; false after a generous deadline.
[[nodiscard]] STANDIN_PROVIDERS_API bool WaitUntil(const std::function<bool(const OpenCounts&)>& condition) noexcept;

} // namespace providers
} // namespace standin

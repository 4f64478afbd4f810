#pragma once

#include "standin/card/providers/Token.h"

#include <array>
#include <filesystem>

// What the inputs of driver_fuzzer consist of, and the machine on which they play.
//
// An input is a byte of options and then steps, each behind a separator. There are no lengths for a mutation to break.
namespace driver_input
{

enum Option : std::uint8_t
{
    kClassicWrites = 0x01,
    kCryptoForbidden = 0x02,
};

inline constexpr std::array<std::uint8_t, 4> kSeparator{'\n', '>', '>', ' '};

// A step is this byte and its operand. Values without a meaning send a packet too.
enum class Step : std::uint8_t
{
    Packet = 'p',
    HastyPacket = 'h', // The next step follows before the driver has come to rest.
    Flood = 'f',       // A packet, blown up and repeated until it exceeds what the driver reassembles. Once an input.

    // The operand of these four is a reader's number.
    ToggleCard = 'c',
    ToggleReader = 'r',
    ToggleForeignTransaction = 't',
    ResetCard = 'x',

    StopService = 's',      // For good: the driver would take a second to notice a start.
    ToggleRefusal = 'w',    // The engine's, of all writes.
    FailServiceCall = 'S',  // The operand chooses the function whose next call fails.
    FailProviderCall = 'P', // Likewise.
    CheckRecovery = 'k',    // Binds again, and checks that the old binding holds nothing and that requests are served.
};

// Identifiers differ from run to run. Wherever a packet has one of these numbers plus N, that stands for the Nth
// identifier of its kind that the driver has handed out.
inline constexpr std::uint32_t kContext = 0x58544300; // "CTX"
inline constexpr std::uint32_t kCard = 0x44524300;    // "CRD"
inline constexpr std::uint32_t kSecret = 0x43455300;  // "SEC"

// The first card has a KSP and a CSP, the second a CSP only, and the third no provider.
inline constexpr std::array<const wchar_t*, 3> kReaders{L"A", L"B", L"C"};

// Writes an input for each kind of session. The key is the cards' RSA key, and the driver's PIN key as well.
void WriteSeeds(const std::filesystem::path& folder, const standin::TokenKey& rsaKey);

} // namespace driver_input

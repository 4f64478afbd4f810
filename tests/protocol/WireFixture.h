#pragma once

#include "protocol/Messages.h"
#include "tests/support/TestBytes.h"
#include "tests/support/ThrownCode.h"

#include <gmock/gmock.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t kMalformed = 0x80100001;
inline constexpr std::uint32_t kInvalidHandle = 0x80100003;
inline constexpr std::uint32_t kInvalidParameter = 0x80100004;
inline constexpr std::uint32_t kUnsupportedFeature = 0x80100022;

// Bytes from a layout written out by hand. Its items, with blanks between them, are
//     1C  0A0B  0A0B0C0D   a u8, u16 or u32 in hexadecimal
//     #12  ##12            a u16 or u32 in decimal
//     @24  @@24            the same for an offset, to which the shift is added
//     'text'               UTF-16LE without a terminator
Bytes Layout(std::string_view layout, std::size_t shift = 0);

// The first packet and its continuations.
std::vector<Bytes> PacketsOf(const NimoIoDataSp& first);

// A session at level 3 with one context and one card, without or with the ExecCtx word.
class WireFixture : public testing::TestWithParam<bool>
{
protected:
    static constexpr SCARDCONTEXT kContext = 0x1122334455667788;
    static constexpr SCARDHANDLE kCard = 0x99AABBCCDDEEFF00;
    static constexpr std::uint32_t kExecCtx = 7;

    WireFixture();

    std::size_t Shift() const { return GetParam() ? 4 : 0; }

    // A packet around the body, in the test's header mode. "ctx" and "card" stand for the two identifiers.
    Bytes Packet(std::uint8_t command, std::string body, std::uint8_t flags = 0) const;

    // The print-out that starts with the head of such a packet's message.
    std::wstring Headed(const std::wstring& name, const std::wstring& fields) const;

    MsgSCardH2CSp Read(const Bytes& packet) const;
    std::uint32_t ReadError(const Bytes& packet) const;

    template <class Request>
    lumo::RefPtr<Request> ReadAs(const Bytes& packet) const
    {
        return lumo::RefPtr<Request>(&MessageCast<Request>(*Read(packet)));
    }

    template <class Response>
    static lumo::RefPtr<Response> Answer(std::uint32_t result = 0)
    {
        auto response = lumo::MakeRef<Response>();
        response->ExecCtx = kExecCtx;
        response->Result = result;
        return response;
    }

    std::vector<Bytes> WriteAll(const MsgSCardC2H& message, std::size_t packetLimit = 2043) const;

    // For a message that is expected to be one packet.
    Bytes Write(const MsgSCardC2H& message) const;

    NimoCapabilities Caps;
    std::uint32_t ContextId;
    std::uint32_t CardId;
};

#define IN_BOTH_HEADER_MODES(suite)                                                                                    \
    INSTANTIATE_TEST_SUITE_P(, suite, testing::Bool(),                                                                 \
                             [](const auto& mode) { return mode.param ? "WithExecCtx" : "Plain"; })

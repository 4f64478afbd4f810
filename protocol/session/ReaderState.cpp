#include "protocol/session/ReaderState.h"

#include "base/Text.h"
#include "protocol/FieldPrinter.h"
#include "protocol/wire/Frame.h"

#include <limits>
#include <utility>

namespace
{

constexpr std::uint16_t kFixedSize = 16;

enum class Change : std::uint8_t
{
    None = 0,
    Plugged = 1,
    Unplugged = 2,
};

Change ChangeOf(const ReaderState& state) noexcept
{
    if (state.Plugged)
    {
        return Change::Plugged;
    }
    return state.Unplugged ? Change::Unplugged : Change::None;
}

} // namespace

ReaderState::ReaderState(std::wstring reader, std::uint32_t state, Bytes atr) noexcept
    : Reader(std::move(reader)), State(state), ATR(std::move(atr))
{
}

std::size_t ReaderState::GetVcProtocolSize() const noexcept
{
    return kFixedSize + StringByteSize(Reader) + ATR.size();
}

std::size_t ReaderState::GetVcProtocolPaddedSize() const noexcept
{
    // This does not round up to a multiple of four. A server may rely on that, so it stays.
    const std::size_t size = GetVcProtocolSize();
    return size + (size & 3);
}

bool ReaderState::FitsVcProtocol() const noexcept
{
    return ATR.size() <= std::numeric_limits<std::uint8_t>::max() &&
           GetVcProtocolPaddedSize() <= kMaxPacketSize - kRecordListHeadSize;
}

void ReaderState::ToVcProtocol(const NimoCapabilities& caps, NimoIoData& packet) const
{
    const Bytes name = StringToBytes(Reader);
    packet.WriteUInt16(static_cast<std::uint16_t>(GetVcProtocolPaddedSize()));
    packet.WriteUInt16(kFixedSize);
    packet.WriteUInt16(static_cast<std::uint16_t>(name.size()));
    packet.WriteUInt16(static_cast<std::uint16_t>(kFixedSize + name.size()));
    packet.WriteUInt8(static_cast<std::uint8_t>(ATR.size()));
    packet.WriteUInt8(static_cast<std::uint8_t>(caps.ReaderPnpCap ? ChangeOf(*this) : Change::None));
    packet.WriteUInt16(0);
    packet.WriteUInt32(State);
    packet.AppendVector(name);
    packet.AppendVector(ATR);
    packet.AppendVector(Bytes(GetVcProtocolPaddedSize() - GetVcProtocolSize()));
}

void ReaderState::Print(std::wostream& out) const
{
    FieldPrinter(out << "ReaderState").Text("Reader", Reader).Hex("State", State).Dump("ATR", ATR);
}

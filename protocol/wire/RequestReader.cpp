#include "protocol/wire/RequestReader.h"

#include "base/Text.h"
#include "base/Win32Error.h"

#include <utility>

RequestReader::RequestReader(MsgSCardPrimitiveH2C& request, const NimoCapabilities& caps, const NimoIoData& packet,
                             std::size_t fixedSize, std::wstring_view layout)
    : Request(request), Packet(packet), Translator(*caps.HandleTranslator),
      Name(layout.empty() ? request.Name : layout), Shift(caps.ConcurrentProtocolCap ? kExecCtxSize : 0),
      FixedEnd(fixedSize + Shift)
{
    RequireSize(fixedSize);
    request.Flags = PacketHeader::Read(packet).Flags;
    request.ResultsByteCountOnly = HasFlag(request.Flags, PacketFlag::ResultsByteCountOnly);

    // The negotiation decides whether the word is there. Without it, the flag means nothing.
    if (caps.ConcurrentProtocolCap)
    {
        if (!HasFlag(request.Flags, PacketFlag::ExecCtxPresent))
        {
            THROW_WIN32(SCARD_F_INTERNAL_ERROR, Name << " lacks the execution context");
        }
        request.ExecCtx = U32();
    }
}

void RequestReader::RequireSize(std::size_t size) const
{
    if (Packet.GetSize() < size + Shift)
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR, Name << " needs " << size + Shift << " bytes, not " << Packet.GetSize());
    }
}

std::uint16_t RequestReader::U16()
{
    return Packet.ReadUInt16(std::exchange(Position, Position + sizeof(std::uint16_t)));
}

std::uint32_t RequestReader::U32()
{
    return Packet.ReadUInt32(std::exchange(Position, Position + sizeof(std::uint32_t)));
}

SCARDCONTEXT RequestReader::Context(std::uint32_t& id)
{
    id = U32();
    return Note(Translator.TranslateContext(id));
}

SCARDHANDLE RequestReader::Card(std::uint32_t& id)
{
    id = U32();
    return Note(Translator.TranslateHandle(id));
}

template <class Handle>
Handle RequestReader::Note(HandleTranslation<Handle> translation) noexcept
{
    Request.NamesNothing |= translation.NamesNothing;
    return translation.Local;
}

Bytes RequestReader::Block()
{
    return Copy(Reference16());
}

std::wstring RequestReader::String()
{
    return BytesToString(View(Reference16()));
}

std::wstring RequestReader::MultiString()
{
    return BytesToMultiString(View(Reference16()));
}

RequestReader::Reference RequestReader::Reference16()
{
    return {.Offset = U16(), .Length = U16()};
}

RequestReader::Reference RequestReader::Reference32()
{
    return {.Offset = U32(), .Length = U32()};
}

void RequestReader::CheckOffset(Reference reference, std::size_t precedingData) const
{
    if (reference.Length != 0 && reference.Offset < FixedEnd + precedingData)
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR,
                    Name << " has data at " << reference.Offset << ", before " << FixedEnd + precedingData);
    }
}

ByteSpan RequestReader::View(Reference reference, std::size_t precedingData) const
{
    CheckOffset(reference, precedingData);
    return Packet.GetRange(reference.Offset, reference.Length);
}

Bytes RequestReader::Copy(Reference reference, std::size_t precedingData) const
{
    CheckOffset(reference, precedingData);
    return Packet.CopyRange(reference.Offset, reference.Length);
}

void ReadRefusedHead(MsgSCardH2C& request, const NimoCapabilities& caps, const NimoIoData& record)
{
    auto* const answerable = dynamic_cast<MsgSCardPrimitiveH2C*>(&request);
    if (!answerable)
    {
        THROW_WIN32(SCARD_E_NO_MEMORY, "It was refused, and has no answer");
    }
    RequestReader(*answerable, caps, record, kHeaderSize);
}

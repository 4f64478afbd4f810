#pragma once

#include "base/Bytes.h"
#include "protocol/Message.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Walks the fixed fields of a request in wire order. Sizes and positions are those of a packet without the ExecCtx
// word; the reader allows for it. Whatever is malformed throws SCARD_F_INTERNAL_ERROR.
class RequestReader
{
public:
    struct Reference
    {
        std::uint32_t Offset;
        std::uint32_t Length;
    };

    // Checks the frame and stores its flags and ExecCtx in the request. The fixed size includes the header. Traces name
    // the layout, if one is given, or else the request.
    RequestReader(MsgSCardPrimitiveH2C& request, const NimoCapabilities& caps, const NimoIoData& packet,
                  std::size_t fixedSize, std::wstring_view layout = {});

    // For the requests whose packet must be longer than their fixed fields.
    void RequireSize(std::size_t size) const;

    void Skip(std::size_t count) noexcept { Position += count; }
    void Seek(std::size_t position) noexcept { Position = position + Shift; }

    std::uint16_t U16();
    std::uint32_t U32();

    // An identifier as the local handle, which is 0 when it names nothing; the request is then marked. The identifier
    // itself is stored in id.
    SCARDCONTEXT Context(std::uint32_t& id);
    SCARDHANDLE Card(std::uint32_t& id);

    // A 16-bit reference as its data.
    Bytes Block();
    std::wstring String();
    std::wstring MultiString();

    Reference Reference16();
    Reference Reference32();

    // Data must not begin among the fixed fields, nor in the given number of bytes after them.
    void CheckOffset(Reference reference, std::size_t precedingData = 0) const;

    // The data of a reference, cut off at the end of the packet: the rest may follow in continuation packets.
    ByteSpan View(Reference reference, std::size_t precedingData = 0) const;
    Bytes Copy(Reference reference, std::size_t precedingData = 0) const;

private:
    template <class Handle>
    Handle Note(HandleTranslation<Handle> translation) noexcept;

    MsgSCardPrimitiveH2C& Request;
    const NimoIoData& Packet;
    NimoHandleTranslatorMgr& Translator;
    std::wstring_view Name;
    std::size_t Shift; // The size of the ExecCtx word, if there is one.
    std::size_t FixedEnd;
    std::size_t Position = kHeaderSize;
};

// A refused request is queued as its head alone: this reads as much of it as its answer needs. Throws for a request
// that has no answer.
void ReadRefusedHead(MsgSCardH2C& request, const NimoCapabilities& caps, const NimoIoData& record);

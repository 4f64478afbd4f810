/*
 * Writes the bind messages and the two query commands as bytes, and reads incoming messages into
 * structs. Both bind messages go through EncodeBind, which writes a list of typed records, and
 * Decode for Capabilities reads that same format back. The list header, the record lengths and the
 * ascending order of types must therefore change on both sides together. Input that breaks a rule
 * fails a Require, which names the reason.
 */
#include "standin/engine/wire/Session.h"

namespace standin::wire
{
namespace
{

enum RecordType : std::uint8_t
{
    kReaderCount = 1,
    kEncoding,
    kCommandMask,
    kReaderPnp,
    kResourceManagerStatus,
    kConcurrent,
    kReaderInfo,
    kCrypto,
};

constexpr std::size_t kListOffset = 8;
constexpr std::size_t kReaderRecordSize = 16;

// Every record is a header and one or two words.
Bytes EncodeBind(std::uint8_t command, const Capabilities& capabilities)
{
    Writer out(command);
    out.U16(kListOffset).U16(0);
    std::uint8_t count = 0;
    const auto record = [&](RecordType type, std::initializer_list<std::uint32_t> words) {
        // The length covers the 4-byte record header too: one word gives 8 and two give 12, the
        // lengths that Decode accepts.
        out.U16(static_cast<std::uint16_t>(4 + 4 * words.size())).U8(type).U8(0);
        for (const std::uint32_t word : words)
        {
            out.U32(word);
        }
        ++count;
    };

    if (capabilities.ReaderCount)
    {
        record(kReaderCount, {*capabilities.ReaderCount});
    }
    if (capabilities.Encoding)
    {
        record(kEncoding, {capabilities.Encoding->Types, capabilities.Encoding->Data});
    }
    if (capabilities.CommandMask)
    {
        record(kCommandMask, {*capabilities.CommandMask});
    }
    // A flag is sent as a record whose word is zero; its presence is the message. The types stand
    // here in ascending order, as Decode demands.
    for (const auto& [type, present] : {std::pair{kReaderPnp, capabilities.ReaderPnp},
                                        {kResourceManagerStatus, capabilities.ResourceManagerStatus},
                                        {kConcurrent, capabilities.Concurrent},
                                        {kReaderInfo, capabilities.ReaderInfo}})
    {
        if (present)
        {
            record(type, {0});
        }
    }
    if (capabilities.Crypto)
    {
        record(kCrypto, {capabilities.Crypto->Level, capabilities.Crypto->PinEncryption});
    }

    Bytes message = out.Finish();
    // The number of records is known only now. Bytes 4 and 5 hold the list offset, so the count is
    // byte 6, and byte 7 stays zero.
    message[6] = count;
    return message;
}

std::size_t ReadListHeader(Reader& in)
{
    in.Require(in.U16() == kListOffset, "the list does not follow its header");
    const std::size_t count = in.U8();
    in.Require(in.U8() == 0, "a reserved byte is set");
    return count;
}

// A word of which only the low bytes are in use.
template <class Number>
Number ReadPadded(Reader& in)
{
    const std::uint32_t word = in.U32();
    // For a 16-bit Number, 0x00010002 shrinks to 2, which no longer equals the word, so it is
    // rejected.
    in.Require(word == static_cast<Number>(word), "reserved bytes are set");
    return static_cast<Number>(word);
}

bool ReadPresence(Reader& in)
{
    in.Require(in.U32() == 0, "reserved bytes are set");
    return true;
}

} // namespace

Capabilities PcscCapabilities()
{
    // The values follow the order of the fields in Capabilities. The leading 0 is a present reader
    // count, so its record is sent; only the cryptographic one is left out.
    return {0, StringEncoding{}, 3, true, true, true, true, std::nullopt};
}

Capabilities CryptoCapabilities(std::uint32_t level, std::uint16_t pinEncryption)
{
    Capabilities capabilities = PcscCapabilities();
    capabilities.Crypto = CryptoRedirection{level, pinEncryption};
    return capabilities;
}

Bytes Encode(const BindRequest& request, const Layout&)
{
    return EncodeBind(BindRequest::kCommand, request.Offer);
}

Bytes Encode(const BindCommit& request, const Layout&)
{
    return EncodeBind(BindCommit::kCommand, request.Agreed);
}

Bytes Encode(const QueryRunning&, const Layout&)
{
    return Writer(QueryRunning::kCommand).Finish();
}

Bytes Encode(const CancelQueryRunning&, const Layout&)
{
    return Writer(CancelQueryRunning::kCommand).Finish();
}

// Fields whose record is absent keep what they had in out, so it should start as a fresh
// Capabilities.
void Decode(const Packets& packets, const Layout&, Capabilities& out)
{
    Reader in(packets, {}, kListOffset);
    std::uint16_t lastType = 0;
    for (std::size_t count = ReadListHeader(in); count > 0; --count)
    {
        in.EnterRecord(4);
        const std::size_t length = in.U16();
        // This takes in the type byte and the reserved byte behind it. A reserved byte that is set
        // makes the value 256 or more, which the limit below rejects.
        const std::uint16_t type = in.U16();
        // As lastType starts at 0, the strict comparison also rejects type 0 and duplicates.
        in.Require(type > lastType && type <= kCrypto, "a capability is unknown or out of order");
        in.Require(length == (type == kEncoding || type == kCrypto ? 12 : 8), "a capability has the wrong length");
        lastType = type;

        // The length is 8 or 12 by now, so the subtraction cannot wrap and leaves 4 or 8 bytes.
        in.EnterRecord(length - 4);
        switch (type)
        {
        case kReaderCount:
            out.ReaderCount = ReadPadded<std::uint16_t>(in);
            break;
        case kEncoding:
            // Braces evaluate their initializers from left to right, so the two words are read in
            // wire order; parentheses would not promise that.
            out.Encoding = StringEncoding{ReadPadded<std::uint8_t>(in), in.U32()};
            break;
        case kCommandMask:
            out.CommandMask = in.U32();
            break;
        case kReaderPnp:
            out.ReaderPnp = ReadPresence(in);
            break;
        case kResourceManagerStatus:
            out.ResourceManagerStatus = ReadPresence(in);
            break;
        case kConcurrent:
            out.Concurrent = ReadPresence(in);
            break;
        case kReaderInfo:
            out.ReaderInfo = ReadPresence(in);
            break;
        default:
            out.Crypto = CryptoRedirection{in.U32(), ReadPadded<std::uint16_t>(in)};
        }
    }
    in.Finish();
}

void Decode(const Packets& packets, const Layout&, ReadersStatus& out)
{
    Reader in(packets, {}, kListOffset);
    out.Readers.resize(ReadListHeader(in));
    for (ReaderRecord& reader : out.Readers)
    {
        // The offsets in a record count from its start.
        const std::size_t start = in.NextItemOffset();
        in.EnterRecord(kReaderRecordSize);
        const std::size_t size = in.U16();
        const std::size_t nameOffset = start + in.U16();
        reader.Name = ToString(in.PlacedItem(nameOffset, in.U16()));
        const std::size_t atrOffset = start + in.U16();
        reader.Atr = in.PlacedItem(atrOffset, in.U8());
        reader.Change = static_cast<ReaderChange>(in.U8());
        in.Require(reader.Change <= ReaderChange::Unplugged && in.U16() == 0, "a reader has unknown flags");
        reader.State = in.U32();

        // The padding repeats the remainder; it does not round up.
        const std::size_t used = in.NextItemOffset() - start;
        // With 15 bytes of name and ATR, used is 31, the remainder is 3 and the size must be 34;
        // rounding up would give 32.
        const Bytes padding(used % 4);
        in.Require(size == used + padding.size() && in.PlacedItem(start + used, padding.size()) == padding,
                   "a reader has the wrong padding");
    }
    in.Finish();
}

void Decode(const Packets& packets, const Layout&, ResourceManagerRunning&)
{
    Reader(packets, {}, kHeaderSize).Finish();
}

void Decode(const Packets& packets, const Layout&, ResourceManagerStopped&)
{
    Reader(packets, {}, kHeaderSize).Finish();
}

} // namespace standin::wire

#pragma once

#include "protocol/MessageTable.h"
#include "protocol/wire/Frame.h"
#include "protocol/wire/IoData.h"

#include <array>

// The head of a request, as the last packet of its message and with its execution context if it has one: all that its
// refusal is written from. It holds no memory of its own.
struct RequestHead
{
    static RequestHead Of(ByteSpan data, std::size_t size) noexcept;

    ByteSpan GetBytes() const noexcept { return {Bytes.data(), Length}; }

    std::array<std::uint8_t, kHeaderSize + kExecCtxSize> Bytes{};
    std::size_t Length = 0;
};

// Decides, as packets arrive, which of them the driver takes on within the request budget, and what each one is: a
// whole request, or the first, a middle or the last piece of a split one. The queue, the dispatcher, the controller and
// the crypto selector all go by that decision (RequestPiece), so it is made here and nowhere else.
//
// A split request goes on as long as packets of its command, or of its continuation command, carry MoreFragments. It is
// taken or refused whole: a request that does not fit is queued as a small record, from which it is answered as
// refused; a request that was taken on in part is ended by such a record, built and paid for with its first packet, and
// the rest of its packets are dropped here. A bind request ends every split request under way: each gets its record,
// marked to be let go unanswered, ahead of the bind request, whatever becomes of that. For one thread at a time.
class NimoPacketAdmission
{
public:
    // Where the packets that are taken on go, in their order. It must take every one.
    class Sink
    {
    public:
        virtual void Queue(const NimoIoDataSp& packet) noexcept = 0;

        // A refusal that finds no memory even for its record. It is owed its answer in its place among the packets,
        // once there is memory to write it. Takes the charge and returns true, unless there is no room left to note it.
        virtual bool Owe(const RequestHead& head, const RequestPiece& piece, RequestCharge&& charge) noexcept = 0;

    protected:
        ~Sink() = default;
    };

    explicit NimoPacketAdmission(Sink& sink) noexcept;

    // Out of memory, a packet is handled as one that does not fit.
    void Admit(ByteSpan data) noexcept;

private:
    struct SplitRequest
    {
        bool Refused = false; // The rest of it is dropped.
        NimoIoDataSp Closing; // While it is under way: the record that ends it, should a later packet not fit.
    };

    void AdmitWhole(ByteSpan data, VcCmd command) noexcept;
    void AdmitFirst(ByteSpan data, VcCmd command, SplitRequest& split) noexcept;
    void AdmitContinuation(ByteSpan data, const RequestPiece& piece, SplitRequest& split) noexcept;
    void AbandonAll() noexcept;
    void Refuse(ByteSpan data, VcCmd command) noexcept;
    void MakeSpareRecord() noexcept;
    void Queue(const NimoIoDataSp& packet, RequestCharge charge, const RequestPiece& piece) noexcept;

    Sink& Out;
    std::array<SplitRequest, 256> SplitRequests; // By command byte; only those that can be split are used.

    // An empty packet with room for a refusal: the one that is taken when memory runs out for the refusal's own, and
    // made again afterwards.
    NimoIoDataSp SpareRecord;
};

#pragma once

#include "base/Bytes.h"
#include "protocol/Message.h"
#include "protocol/pcsc/PcscResponses.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The requests that map to one WinSCard call each. Their handles are local ones, translated while reading.

// A request that names a context.
class MsgSCardContextReq : public MsgSCardPrimitiveH2C
{
public:
    bool HasHContext() const final { return true; }
    SCARDCONTEXT GetHContext() const final { return HContext; }
    std::uint32_t GetContextId() const final { return ContextId; }
    void Print(std::wostream& out) const override;

    SCARDCONTEXT HContext = 0;
    std::uint32_t ContextId = 0; // As the server knows it.

protected:
    using MsgSCardPrimitiveH2C::MsgSCardPrimitiveH2C;
};

// A request that names a card.
class MsgSCardCardReq : public MsgSCardPrimitiveH2C
{
public:
    bool HasHCard() const final { return true; }
    SCARDHANDLE GetHCard() const final { return HCard; }
    std::uint32_t GetCardId() const final { return CardId; }
    void Print(std::wostream& out) const override;

    SCARDHANDLE HCard = 0;
    std::uint32_t CardId = 0; // As the server knows it.

protected:
    using MsgSCardPrimitiveH2C::MsgSCardPrimitiveH2C;
};

// A question about one reader.
class MsgSCardReaderInfoReq : public MsgSCardContextReq
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::wstring ReaderName;

protected:
    using MsgSCardContextReq::MsgSCardContextReq;
};

class MsgSCardEstablishContextReq final
    : public RequestOf<MessageType::EstablishContextReq, MsgSCardEstablishContextRsp>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t Scope = 0;
};

// Its identifier is let go once the service has let go of the context.
class MsgSCardReleaseContextReq final
    : public RequestOf<MessageType::ReleaseContextReq, MsgSCardReleaseContextRsp, MsgSCardContextReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
};

class MsgSCardIsValidContextReq final
    : public RequestOf<MessageType::IsValidContextReq, MsgSCardIsValidContextRsp, MsgSCardContextReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
};

class MsgSCardListReadersReq final
    : public RequestOf<MessageType::ListReadersReq, MsgSCardListReadersRsp, MsgSCardContextReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::wstring MszGroups; // A multi-string.
};

class MsgSCardListReaderGroupsReq final
    : public RequestOf<MessageType::ListReaderGroupsReq, MsgSCardListReaderGroupsRsp, MsgSCardContextReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
};

class MsgSCardConnectReq final : public RequestOf<MessageType::ConnectReq, MsgSCardConnectRsp, MsgSCardContextReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::wstring Reader;
    std::uint32_t ShareMode = 0;
    std::uint32_t PreferredProtocols = 0;
};

// Its identifier is let go once the service has let go of the card handle.
class MsgSCardDisconnectReq final : public RequestOf<MessageType::DisconnectReq, MsgSCardDisconnectRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t Disposition = 0;
};

class MsgSCardReconnectReq final : public RequestOf<MessageType::ReconnectReq, MsgSCardReconnectRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t ShareMode = 0;
    std::uint32_t PreferredProtocols = 0;
    std::uint32_t Initialization = 0;
};

class MsgSCardBeginTransactionReq final
    : public RequestOf<MessageType::BeginTransactionReq, MsgSCardBeginTransactionRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
};

class MsgSCardEndTransactionReq final
    : public RequestOf<MessageType::EndTransactionReq, MsgSCardEndTransactionRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t Disposition = 0;
};

class MsgSCardTransmitReq final : public RequestOf<MessageType::TransmitReq, MsgSCardTransmitRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    // Adds the data of a continuation to SendBuffer. The caller decides how large that may grow.
    void AppendData(ByteSpan chunk);
    std::size_t GetDataSize() const noexcept { return SendBuffer.size(); }
    void DropData() noexcept { Bytes().swap(SendBuffer); }

    Bytes SendPciBuffer;
    Bytes SendBuffer;
    std::uint32_t RecvPciBufferSize = 0;
    std::uint32_t RecvBufferSize = 0;
};

class MsgSCardControlReq final : public RequestOf<MessageType::ControlReq, MsgSCardControlRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    // Adds the data of a continuation to InBuffer. The caller decides how large that may grow.
    void AppendData(ByteSpan chunk);
    std::size_t GetDataSize() const noexcept { return InBuffer.size(); }
    void DropData() noexcept { Bytes().swap(InBuffer); }

    std::uint32_t ControlCode = 0;
    Bytes InBuffer;
    std::uint32_t OutBufferSize = 0;
};

class MsgSCardStatusReq final : public RequestOf<MessageType::StatusReq, MsgSCardStatusRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
};

class MsgSCardGetAttribReq final : public RequestOf<MessageType::GetAttribReq, MsgSCardGetAttribRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t AttrId = 0;
};

class MsgSCardSetAttribReq final : public RequestOf<MessageType::SetAttribReq, MsgSCardSetAttribRsp, MsgSCardCardReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t AttrId = 0;
    Bytes Attr;
};

class MsgSCardGetDeviceTypeIdReq final
    : public RequestOf<MessageType::GetDeviceTypeIdReq, MsgSCardGetDeviceTypeIdRsp, MsgSCardReaderInfoReq>
{
};

class MsgSCardGetReaderIconReq final
    : public RequestOf<MessageType::GetReaderIconReq, MsgSCardGetReaderIconRsp, MsgSCardReaderInfoReq>
{
};

// A further chunk of a transmit or control request.
class MsgSCardAuxiliaryDataReq : public MsgSCardPrimitiveH2C
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    MsgSCardPrimitiveC2HSp CreateResponse(std::uint32_t) const final { return nullptr; }
    void Print(std::wostream& out) const override;

    Bytes RawData;

protected:
    using MsgSCardPrimitiveH2C::MsgSCardPrimitiveH2C;
};

class MsgSCardAuxiliaryTransmitReq final : public MessageOf<MessageType::AuxiliaryTransmitReq, MsgSCardAuxiliaryDataReq>
{
};

class MsgSCardAuxiliaryControlReq final : public MessageOf<MessageType::AuxiliaryControlReq, MsgSCardAuxiliaryDataReq>
{
};

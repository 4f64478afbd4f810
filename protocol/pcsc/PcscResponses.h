#pragma once

#include "base/Bytes.h"
#include "protocol/Message.h"

#include <cstdint>
#include <string>

// The answers to PC/SC requests. A member called Msz... is a multi-string.

template <MessageType type>
using PcscResponse = MessageOf<type, MsgSCardPrimitiveC2H>;

// Writing it gives the context an identifier. The server expects one after a failure too.
class MsgSCardEstablishContextRsp final : public PcscResponse<MessageType::EstablishContextRsp>
{
public:
    void Print(std::wostream& out) const override;

    SCARDCONTEXT HContext = 0;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardReleaseContextRsp final : public PcscResponse<MessageType::ReleaseContextRsp>
{
};

class MsgSCardIsValidContextRsp final : public PcscResponse<MessageType::IsValidContextRsp>
{
};

class MsgSCardListReadersRsp final : public PcscResponse<MessageType::ListReadersRsp>
{
public:
    void Print(std::wostream& out) const override;

    std::wstring MszReaders;
    bool ResultsByteCountOnly = false;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardListReaderGroupsRsp final : public PcscResponse<MessageType::ListReaderGroupsRsp>
{
public:
    void Print(std::wostream& out) const override;

    std::wstring MszGroups;
    bool ResultsByteCountOnly = false;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

// Writing it gives the handle an identifier. The server expects one after a failure too.
class MsgSCardConnectRsp final : public PcscResponse<MessageType::ConnectRsp>
{
public:
    void Print(std::wostream& out) const override;

    SCARDHANDLE HCard = 0;
    std::uint32_t ActiveProtocol = 0;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardDisconnectRsp final : public PcscResponse<MessageType::DisconnectRsp>
{
};

class MsgSCardReconnectRsp final : public PcscResponse<MessageType::ReconnectRsp>
{
public:
    void Print(std::wostream& out) const override;

    std::uint32_t ActiveProtocol = 0;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardBeginTransactionRsp final : public PcscResponse<MessageType::BeginTransactionRsp>
{
};

class MsgSCardEndTransactionRsp final : public PcscResponse<MessageType::EndTransactionRsp>
{
};

class MsgSCardTransmitRsp final : public PcscResponse<MessageType::TransmitRsp>
{
public:
    void Print(std::wostream& out) const override;

    Bytes RecvPciBuffer;
    Bytes RecvBuffer;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardControlRsp final : public PcscResponse<MessageType::ControlRsp>
{
public:
    void Print(std::wostream& out) const override;

    Bytes OutBuffer;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardStatusRsp final : public PcscResponse<MessageType::StatusRsp>
{
public:
    void Print(std::wostream& out) const override;

    std::wstring MszReaderNames;
    std::uint32_t State = 0;
    std::uint32_t Protocol = 0;
    Bytes ATR;
    bool ResultsByteCountOnly = false;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardGetAttribRsp final : public PcscResponse<MessageType::GetAttribRsp>
{
public:
    void Print(std::wostream& out) const override;

    Bytes Attr;
    bool ResultsByteCountOnly = false;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardSetAttribRsp final : public PcscResponse<MessageType::SetAttribRsp>
{
};

class MsgSCardGetDeviceTypeIdRsp final : public PcscResponse<MessageType::GetDeviceTypeIdRsp>
{
public:
    void Print(std::wostream& out) const override;

    std::uint32_t DeviceTypeId = 0;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardGetReaderIconRsp final : public PcscResponse<MessageType::GetReaderIconRsp>
{
public:
    // The values of CompressorType.
    static constexpr std::uint32_t kUncompressed = 1;
    static constexpr std::uint32_t kZlib = 2;

    void Print(std::wostream& out) const override;

    std::uint32_t CompressorType = 0;
    std::uint32_t UncompressedSize = 0;
    Bytes IconBuffer;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

// A further chunk of a transmit, control or icon response. Their writers make these; nobody else needs to.
class MsgSCardAuxiliaryDataRsp : public MsgSCardPrimitiveC2H
{
public:
    NimoIoDataSp ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const override;
    void Print(std::wostream& out) const override;

    Bytes RawData;
    bool LastCmd = false;

protected:
    using MsgSCardPrimitiveC2H::MsgSCardPrimitiveC2H;
};

class MsgSCardAuxiliaryTransmitRsp final : public MessageOf<MessageType::AuxiliaryTransmitRsp, MsgSCardAuxiliaryDataRsp>
{
};

class MsgSCardAuxiliaryControlRsp final : public MessageOf<MessageType::AuxiliaryControlRsp, MsgSCardAuxiliaryDataRsp>
{
};

class MsgSCardAuxiliaryGetReaderIconRsp final
    : public MessageOf<MessageType::AuxiliaryGetReaderIconRsp, MsgSCardAuxiliaryDataRsp>
{
};

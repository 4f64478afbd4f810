#pragma once

#include "standin/engine/wire/Frame.h"

// The PC/SC requests and their responses. Context and Card are the identifiers that the driver handed out. A request
// with SizeOnly gets the Size of its result in bytes, without the result itself.
namespace standin::wire
{

inline constexpr std::uint32_t kShared = 2;
inline constexpr std::uint32_t kProtocolT1 = 2;
inline constexpr std::uint32_t kAnyProtocol = 3;

// The protocol control information of a transmit, with nothing after its header.
Bytes Pci(std::uint32_t protocol);

struct ResultResponse
{
    std::uint32_t Result = 0;
};

struct ContextResponse
{
    std::uint32_t Result = 0;
    std::uint32_t Context = 0;
};

struct NamesResponse
{
    std::uint32_t Result = 0;
    Names Items{};
    std::uint32_t Size = 0;
    bool SizeOnly = false;
};

struct ConnectResponse
{
    std::uint32_t Result = 0;
    std::uint32_t Card = 0;
    std::uint32_t Protocol = 0;
};

struct ReconnectResponse
{
    std::uint32_t Result = 0;
    std::uint32_t Protocol = 0;
};

struct StatusResponse
{
    std::uint32_t Result = 0;
    Names Readers{};
    std::uint32_t Size = 0;
    std::uint32_t State = 0;
    std::uint32_t Protocol = 0;
    Bytes Atr{};
    bool SizeOnly = false;
};

struct TransmitResponse
{
    std::uint32_t Result = 0;
    Bytes RecvPci{};
    Bytes Data{};
};

struct ControlResponse
{
    std::uint32_t Result = 0;
    Bytes Data{};
};

struct AttribResponse
{
    std::uint32_t Result = 0;
    Bytes Data{};
    std::uint32_t Size = 0;
    bool SizeOnly = false;
};

struct DeviceTypeResponse
{
    std::uint32_t Result = 0;
    std::uint32_t DeviceTypeId = 0;
};

struct IconResponse
{
    std::uint32_t Result = 0;
    std::uint32_t Compressor = 0;
    std::uint32_t UncompressedSize = 0;
    Bytes Data{};
};

struct EstablishContext
{
    static constexpr std::uint8_t kCommand = 0x05;
    using Response = ContextResponse;
    std::uint32_t Scope = 0;
};

struct ReleaseContext
{
    static constexpr std::uint8_t kCommand = 0x06;
    using Response = ResultResponse;
    std::uint32_t Context = 0;
};

struct IsValidContext
{
    static constexpr std::uint8_t kCommand = 0x20;
    using Response = ResultResponse;
    std::uint32_t Context = 0;
};

struct ListReaderGroups
{
    static constexpr std::uint8_t kCommand = 0x12;
    using Response = NamesResponse;
    std::uint32_t Context = 0;
    bool SizeOnly = false;
};

struct ListReaders
{
    static constexpr std::uint8_t kCommand = 0x13;
    using Response = NamesResponse;
    std::uint32_t Context = 0;
    Names Groups{};
    bool SizeOnly = false;
};

struct Connect
{
    static constexpr std::uint8_t kCommand = 0x15;
    using Response = ConnectResponse;
    std::uint32_t Context = 0;
    std::wstring Reader{};
    std::uint32_t ShareMode = kShared;
    std::uint32_t Protocols = kAnyProtocol;
};

struct Reconnect
{
    static constexpr std::uint8_t kCommand = 0x16;
    using Response = ReconnectResponse;
    std::uint32_t Card = 0;
    std::uint32_t ShareMode = kShared;
    std::uint32_t Protocols = kAnyProtocol;
    std::uint32_t Initialization = 0;
};

struct Disconnect
{
    static constexpr std::uint8_t kCommand = 0x17;
    using Response = ResultResponse;
    std::uint32_t Card = 0;
    std::uint32_t Disposition = 0;
};

struct Status
{
    static constexpr std::uint8_t kCommand = 0x18;
    using Response = StatusResponse;
    std::uint32_t Card = 0;
    bool SizeOnly = false;
};

struct BeginTransaction
{
    static constexpr std::uint8_t kCommand = 0x19;
    using Response = ResultResponse;
    std::uint32_t Card = 0;
};

struct EndTransaction
{
    static constexpr std::uint8_t kCommand = 0x1A;
    using Response = ResultResponse;
    std::uint32_t Card = 0;
    std::uint32_t Disposition = 0;
};

struct Transmit
{
    static constexpr std::uint8_t kCommand = 0x1C;
    using Response = TransmitResponse;
    std::uint32_t Card = 0;
    Bytes Data{};
    std::uint32_t RecvSize = 258;
    Bytes SendPci = Pci(kProtocolT1);
    std::uint16_t RecvPciSize = 0;
};

struct Control
{
    static constexpr std::uint8_t kCommand = 0x1D;
    using Response = ControlResponse;
    std::uint32_t Card = 0;
    std::uint32_t Code = 0;
    Bytes Data{};
    std::uint32_t OutSize = 258;
};

struct GetAttrib
{
    static constexpr std::uint8_t kCommand = 0x1E;
    using Response = AttribResponse;
    std::uint32_t Card = 0;
    std::uint32_t Attribute = 0;
    bool SizeOnly = false;
};

struct SetAttrib
{
    static constexpr std::uint8_t kCommand = 0x1F;
    using Response = ResultResponse;
    std::uint32_t Card = 0;
    std::uint32_t Attribute = 0;
    Bytes Data{};
};

struct GetDeviceTypeId
{
    static constexpr std::uint8_t kCommand = 0x21;
    using Response = DeviceTypeResponse;
    std::uint32_t Context = 0;
    std::wstring Reader{};
};

struct GetReaderIcon
{
    static constexpr std::uint8_t kCommand = 0x22;
    using Response = IconResponse;
    std::uint32_t Context = 0;
    std::wstring Reader{};
};

Bytes Encode(const EstablishContext& request, const Layout& layout);
Bytes Encode(const ReleaseContext& request, const Layout& layout);
Bytes Encode(const IsValidContext& request, const Layout& layout);
Bytes Encode(const ListReaderGroups& request, const Layout& layout);
Bytes Encode(const ListReaders& request, const Layout& layout);
Bytes Encode(const Connect& request, const Layout& layout);
Bytes Encode(const Reconnect& request, const Layout& layout);
Bytes Encode(const Disconnect& request, const Layout& layout);
Bytes Encode(const Status& request, const Layout& layout);
Bytes Encode(const BeginTransaction& request, const Layout& layout);
Bytes Encode(const EndTransaction& request, const Layout& layout);
Bytes Encode(const Transmit& request, const Layout& layout);
Bytes Encode(const Control& request, const Layout& layout);
Bytes Encode(const GetAttrib& request, const Layout& layout);
Bytes Encode(const SetAttrib& request, const Layout& layout);
Bytes Encode(const GetDeviceTypeId& request, const Layout& layout);
Bytes Encode(const GetReaderIcon& request, const Layout& layout);

void Decode(const Packets& packets, const Layout& layout, ResultResponse& out);
void Decode(const Packets& packets, const Layout& layout, ContextResponse& out);
void Decode(const Packets& packets, const Layout& layout, NamesResponse& out);
void Decode(const Packets& packets, const Layout& layout, ConnectResponse& out);
void Decode(const Packets& packets, const Layout& layout, ReconnectResponse& out);
void Decode(const Packets& packets, const Layout& layout, StatusResponse& out);
void Decode(const Packets& packets, const Layout& layout, TransmitResponse& out);
void Decode(const Packets& packets, const Layout& layout, ControlResponse& out);
void Decode(const Packets& packets, const Layout& layout, AttribResponse& out);
void Decode(const Packets& packets, const Layout& layout, DeviceTypeResponse& out);
void Decode(const Packets& packets, const Layout& layout, IconResponse& out);

} // namespace standin::wire

#pragma once

#include "base/Event.h"
#include "base/ThreadPool.h"
#include "driver/DynamicLinker.h"
#include "protocol/Message.h"

#include <cstddef>

class NimoController;

// The most that the server can make the driver hold for the data of one transmit or control call, in each direction.
inline constexpr std::size_t kMaxCallDataSize = 1024 * 1024;

// One PC/SC call on behalf of the server, on a pool thread. The call may outlast the driver's close, so the item
// holds all that it uses. It ends with exactly one response to the controller.
class NimoExecutionWorkItem : public lumo::WorkItem
{
public:
    NimoExecutionWorkItem(NimoController& controller, MsgSCardPrimitiveH2CSp request, lumo::EventSp completion);
    ~NimoExecutionWorkItem() override;

    void Execute() override;

    // For use inside a handler of std::exception: the result for a request that has no response of its call.
    static LONG CodeOfCurrentException() noexcept;

private:
    using Response = MsgSCardPrimitiveC2HSp;

    Response RunExecutor() const;

    Response ExecuteEstablishContext() const;
    Response ExecuteReleaseContext() const;
    Response ExecuteIsValidContext() const;
    Response ExecuteListReaders() const;
    Response ExecuteListReaderGroups() const;
    Response ExecuteConnect() const;
    Response ExecuteDisconnect() const;
    Response ExecuteReconnect() const;
    Response ExecuteBeginTransaction() const;
    Response ExecuteEndTransaction() const;
    Response ExecuteTransmit() const;
    Response ExecuteControl() const;
    Response ExecuteStatus() const;
    Response ExecuteGetAttrib() const;
    Response ExecuteSetAttrib() const;
    Response ExecuteGetDeviceTypeId() const;
    Response ExecuteGetReaderIcon() const;

    const lumo::RefPtr<NimoController> Controller;
    const lumo::RefPtr<NimoDynamicLinker> Linker;
    const MsgSCardPrimitiveH2CSp Request;
    const lumo::EventSp Completion;
};

#pragma once

#include "base/Event.h"
#include "protocol/Message.h"

#include <array>
#include <cstdint>

class NimoController;

// The right to run one PC/SC call. A worker is no thread: the call runs on the system pool.
class NimoExecutionWorker : public lumo::Object
{
public:
    NimoExecutionWorker(NimoController& controller, std::uint32_t id) : Id(id), Controller(controller) {}

    // The worker is busy until the controller has handled the response, which comes even if the call cannot start.
    // The completion is posted with it.
    void Execute(const MsgSCardPrimitiveH2CSp& request, const lumo::EventSp& completion) noexcept;

    const std::uint32_t Id;
    bool Busy = false;
    std::uint32_t ExecCtx = 0; // Of the request that it runs.

private:
    NimoController& Controller;
};

// The four workers of a controller. For the state machine only, so it has no lock.
class NimoExecutionWorkerMgr : public lumo::Object
{
public:
    explicit NimoExecutionWorkerMgr(NimoController& controller);

    // Null when all are busy, and while one runs an anonymous request.
    NimoExecutionWorker* GetIdleWorker();
    void ReleaseWorker(std::uint32_t execCtx);

private:
    NimoExecutionWorker* FindBusyWorker(std::uint32_t execCtx);

    std::array<NimoExecutionWorker, 4> Workers;
};

#include "driver/execution/ExecutionWorker.h"

#include "driver/controller/Controller.h"
#include "driver/execution/ExecutionWorkItem.h"

void NimoExecutionWorker::Execute(const MsgSCardPrimitiveH2CSp& request, const lumo::EventSp& completion) noexcept
{
    TRACE_INFO("Worker " << Id << " takes " << request->Name << ", ExecCtx " << request->ExecCtx);
    Busy = true;
    ExecCtx = request->ExecCtx;
    try
    {
        Controller.GetThreadPool().QueueWorkItem(lumo::MakeRef<NimoExecutionWorkItem>(Controller, request, completion));
    }
    catch (const std::exception&)
    {
        Controller.OnRequestCompleted(completion, nullptr, NimoExecutionWorkItem::CodeOfCurrentException());
    }
}

NimoExecutionWorkerMgr::NimoExecutionWorkerMgr(NimoController& controller)
    : Workers{{{controller, 0}, {controller, 1}, {controller, 2}, {controller, 3}}}
{
}

NimoExecutionWorker* NimoExecutionWorkerMgr::GetIdleWorker()
{
    if (const NimoExecutionWorker* anonymous = FindBusyWorker(0))
    {
        TRACE_INFO("Worker " << anonymous->Id << " runs an anonymous request");
        return nullptr;
    }
    for (NimoExecutionWorker& worker : Workers)
    {
        if (!worker.Busy)
        {
            return &worker;
        }
    }
    TRACE_INFO("All workers are busy");
    return nullptr;
}

void NimoExecutionWorkerMgr::ReleaseWorker(std::uint32_t execCtx)
{
    NimoExecutionWorker* worker = FindBusyWorker(execCtx);
    if (!worker)
    {
        TRACE_ERROR("No worker runs ExecCtx " << execCtx);
        return;
    }
    worker->Busy = false;
    worker->ExecCtx = 0;
}

NimoExecutionWorker* NimoExecutionWorkerMgr::FindBusyWorker(std::uint32_t execCtx)
{
    for (NimoExecutionWorker& worker : Workers)
    {
        if (worker.Busy && worker.ExecCtx == execCtx)
        {
            return &worker;
        }
    }
    return nullptr;
}

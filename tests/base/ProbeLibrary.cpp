#include "tests/base/ProbeLibrary.h"

#include "base/Settings.h"
#include "base/ThreadPool.h"
#include "base/Trace.h"

#include <map>

namespace
{

HANDLE UnloadEvent = nullptr;

template <auto Read>
std::wstring ReadNumber()
{
    return std::to_wstring(Read());
}

std::wstring ReadNames()
{
    std::wstring text;
    for (const std::wstring& name : Settings::SmartCardNamesCspOverwrite())
    {
        text += L'[' + name + L']';
    }
    return text;
}

void ReadSetting(const wchar_t* name, wchar_t* text, std::size_t room)
{
    using namespace Settings;
    const std::map<std::wstring, std::wstring (*)()> readers = {
        {L"DisableSilentFlagForKspCryptographicOperations", ReadNumber<DisableSilentFlagForKspCryptographicOperations>},
        {L"EnableCspOverwriteForCspRequests", ReadNumber<EnableCspOverwriteForCspRequests>},
        {L"EnableFullDataQtfTracing", ReadNumber<EnableFullDataQtfTracing>},
        {L"ForceDisableCryptographicRedirection", ReadNumber<ForceDisableCryptographicRedirection>},
        {L"ForceEnableCryptographicRedirection", ReadNumber<ForceEnableCryptographicRedirection>},
        {L"ForceRetrieveDefaultContainerViaMinidriver", ReadNumber<ForceRetrieveDefaultContainerViaMinidriver>},
        {L"MaxVdPacketDataSize", ReadNumber<MaxVdPacketDataSize>},
        {L"SmartCardNamesCspOverwrite", ReadNames},
        {L"SupportedPinEncryptionSchemes", ReadNumber<SupportedPinEncryptionSchemes>},
    };
    text[readers.at(name)().copy(text, room - 1)] = L'\0';
}

class BlockingItem : public lumo::WorkItem
{
public:
    BlockingItem(HANDLE running, HANDLE proceed) : Running(running), Proceed(proceed) {}

    void Execute() override
    {
        SetEvent(Running);
        WaitForSingleObject(Proceed, INFINITE);
    }

private:
    HANDLE Running;
    HANDLE Proceed;
};

constexpr ProbeApi kApi = {
    .ReadSetting = ReadSetting,
    .QueueBlockingItem =
        [](HANDLE running, HANDLE proceed) {
            lumo::ThreadPool().QueueWorkItem(lumo::MakeRef<BlockingItem>(running, proceed));
        },
    .SetEventOnUnload = [](HANDLE unloading) { UnloadEvent = unloading; },
    .RegisterTracing = lumo::trace::Register,
    .UnregisterTracing = lumo::trace::Unregister,
    .TraceInfo = [](const wchar_t* text) { TRACE_INFO(text); },
};

} // namespace

extern "C" __declspec(dllexport) const ProbeApi* GetProbeApi()
{
    return &kApi;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE /*library*/, DWORD reason, void* reserved)
{
    if (reason == DLL_PROCESS_DETACH && !reserved)
    {
        lumo::trace::Unregister();
        if (UnloadEvent)
        {
            SetEvent(UnloadEvent);
        }
    }
    return TRUE;
}

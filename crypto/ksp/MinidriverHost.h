#pragma once

#include "base/Bytes.h"
#include "base/Object.h"
#include "crypto/Handles.h"
#include "crypto/ksp/CardModule.h"

#include <cstdint>
#include <string>
#include <vector>

// Hosts a card's minidriver for one purpose: to learn the default key container, which a KSP does not tell. It belongs
// to one thread. The operations return a result code and throw nothing.
class NimoMinidriverHost : public lumo::Object
{
public:
    NimoMinidriverHost() = default;
    NimoMinidriverHost(const NimoMinidriverHost&) = delete;
    NimoMinidriverHost& operator=(const NimoMinidriverHost&) = delete;
    ~NimoMinidriverHost() override;

    // The context stays the caller's and must outlive the host. A failure leaves nothing loaded or connected.
    std::uint32_t Open(SCARDCONTEXT context, const std::wstring& readerName, const std::wstring& cardName,
                       ByteSpan atr);
    std::uint32_t GetDefaultContainer(std::wstring& name);

    // Leaves the host closed, whatever it returns.
    std::uint32_t Close() noexcept;

private:
    void LoadCardModule();
    void ConnectToCard();
    void AcquireCardContext();
    void ReadContainerMap();
    void Reset() noexcept;

    // Our services to the module: zero-filled memory from the process heap, a cache that is always empty, no padding.
    static void* WINAPI CspAlloc(SIZE_T size) noexcept;
    static void* WINAPI CspReAlloc(void* memory, SIZE_T size) noexcept;
    static void WINAPI CspFree(void* memory) noexcept;
    static DWORD WINAPI CspCacheAddFile(void*, wchar_t*, DWORD, BYTE*, DWORD) noexcept;
    static DWORD WINAPI CspCacheLookupFile(void*, wchar_t*, DWORD, BYTE**, DWORD*) noexcept;
    static DWORD WINAPI CspCacheDeleteFile(void*, wchar_t*, DWORD) noexcept;
    static DWORD WINAPI CspPadData(void*, DWORD, DWORD*, BYTE**) noexcept;
    static DWORD WINAPI CspUnpadData(void*, DWORD*, BYTE**) noexcept;

    bool IsOpen = false;
    std::wstring ReaderName;
    std::wstring CardName; // CardData points into this and into Atr.
    Bytes Atr;
    std::wstring CardModuleName;
    lumo::UniqueModule Module;
    CardAcquireContextFunction CardAcquireContextProc = nullptr;
    CARD_DATA CardData{};
    SCARDCONTEXT SCardContext = 0;
    UniquePcscCard CardHandle;
    bool ContainerMapRead = false;
    std::vector<CONTAINER_MAP_RECORD> ContainerMap;
};

// Returns the code of the step that failed, which leaves the name empty; so does a card without a default container.
std::uint32_t GetDefaultContainerViaMinidriver(SCARDCONTEXT context, const std::wstring& readerName,
                                               const std::wstring& cardName, ByteSpan atr, std::wstring& name);

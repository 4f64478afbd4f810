// Linked into every Winelib library. Wine cannot load one a second time after it has unloaded it, so it stays.

#include <cstdint>

extern "C"
{
__attribute__((ms_abi)) std::int32_t LdrAddRefDll(std::uint32_t flags, void* module);

__attribute__((ms_abi)) int DllMain(void* module, std::uint32_t reason, void* /*reserved*/)
{
    constexpr std::uint32_t kProcessAttach = 1;
    constexpr std::uint32_t kPin = 1;
    return reason != kProcessAttach || LdrAddRefDll(kPin, module) == 0;
}
}

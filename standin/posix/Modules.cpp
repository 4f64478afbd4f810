#include "standin/posix/Internal.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

using namespace standin::posix;
namespace fs = std::filesystem;

namespace
{

constexpr auto kRelaxed = std::memory_order_relaxed;

// A program or library that is mapped into the process. Its handle is its lowest address, as on Windows.
struct Image
{
    HMODULE GetHandle() const { return reinterpret_cast<HMODULE>(Begin); }
    bool Contains(const void* address) const { return reinterpret_cast<std::uintptr_t>(address) - Begin < Size; }

    fs::path Path;
    std::uintptr_t Begin = 0;
    std::uintptr_t Size = 0;
};

// The references to one library. Each pool callback takes and drops one, so only the first and the last need a lock.
struct Module
{
    bool TryAddReference(const void* address)
    {
        unsigned count = References.load(kRelaxed);
        while (count != 0 && Contains(address))
        {
            if (References.compare_exchange_weak(count, count + 1, kRelaxed))
            {
                return true;
            }
        }
        return false;
    }

    bool TryDropReferenceButLast()
    {
        unsigned count = References.load(kRelaxed);
        while (count > 1)
        {
            if (References.compare_exchange_weak(count, count - 1, std::memory_order_release, kRelaxed))
            {
                return true;
            }
        }
        return false;
    }

    bool Contains(const void* address) const
    {
        return reinterpret_cast<std::uintptr_t>(address) - Begin.load(kRelaxed) < Size.load(kRelaxed);
    }

    std::atomic<unsigned> References{0};
    std::atomic<std::uintptr_t> Begin{0};
    std::atomic<std::uintptr_t> Size{0};

    // Guarded by the loader lock.
    void* Library = nullptr; // From dlopen; null while the entry is free.
    decltype(&DllMain) EntryPoint = nullptr;
};

std::array<Module, 64> Modules;

// As on Windows, this is held while a library is loaded or unloaded, its DllMain included.
std::unique_lock<std::recursive_mutex> LockLoader()
{
    return std::unique_lock(Immortal<std::recursive_mutex>());
}

// The program comes first.
std::vector<Image> ListImages()
{
    std::vector<Image> images;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* list) {
            std::uintptr_t first = UINTPTR_MAX;
            std::uintptr_t last = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
            {
                if (const auto& segment = info->dlpi_phdr[i]; segment.p_type == PT_LOAD)
                {
                    first = std::min(first, segment.p_vaddr);
                    last = std::max(last, segment.p_vaddr + segment.p_memsz);
                }
            }
            static_cast<std::vector<Image>*>(list)->push_back({info->dlpi_name, info->dlpi_addr + first, last - first});
            return 0;
        },
        &images);
    return images;
}

// It is never unloaded, so its references are not counted.
struct Program : Image
{
    Program() : Image(ListImages().front()) { Path = fs::read_symlink("/proc/self/exe"); }
};

fs::path SystemDirectory()
{
    return Immortal<Program>().Path.parent_path() / "system32";
}

template <class Predicate>
std::optional<Image> FindImage(Predicate matches)
{
    std::vector<Image> images = ListImages();
    images.front() = Immortal<Program>();
    const auto found = std::find_if(images.begin(), images.end(), matches);
    return found == images.end() ? std::nullopt : std::optional(*found);
}

std::optional<Image> ImageAt(const void* address)
{
    return FindImage([address](const Image& image) { return image.Contains(address); });
}

std::optional<Image> ImageOf(HMODULE module)
{
    return module ? FindImage([module](const Image& image) { return image.GetHandle() == module; })
                  : Immortal<Program>();
}

bool HaveSameName(const fs::path& left, const fs::path& right)
{
    return ToLower(left.filename().string()) == ToLower(right.filename().string());
}

// The file, whatever the case of its name; empty if there is none.
fs::path FindFile(const fs::path& path)
{
    std::error_code ignored;
    for (const fs::path& file : fs::directory_iterator(path.parent_path(), ignored))
    {
        if (HaveSameName(file, path))
        {
            return file;
        }
    }
    return {};
}

std::optional<Image> ImageNamed(const fs::path& name)
{
    return FindImage([&name](const Image& image) {
        std::error_code ignored;
        return HaveSameName(image.Path, name) &&
               (!name.has_parent_path() || fs::equivalent(image.Path.parent_path(), name.parent_path(), ignored));
    });
}

fs::path ToPath(const wchar_t* name)
{
    std::string text = ToUtf8(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    return fs::path(text).has_extension() ? text : text + ".dll";
}

// Unlike dlsym, this does not go on to the libraries that the image depends on.
void* FindExport(const Image& image, const char* name)
{
    void* library = dlopen(image.Begin == Immortal<Program>().Begin ? nullptr : image.Path.c_str(), RTLD_NOW);
    if (!library)
    {
        return nullptr;
    }
    void* symbol = dlsym(library, name);
    dlclose(library);
    return image.Contains(symbol) ? symbol : nullptr;
}

// Null when nobody holds a reference to a library at that address.
HMODULE TryAddReference(const void* address)
{
    if (const auto& program = Immortal<Program>(); program.Contains(address))
    {
        return program.GetHandle();
    }
    for (Module& module : Modules)
    {
        if (module.TryAddReference(address))
        {
            return reinterpret_cast<HMODULE>(module.Begin.load(kRelaxed));
        }
    }
    return nullptr;
}

// With the loader lock held. Takes over the result of dlopen as the first reference.
HMODULE AddModule(const Image& image, void* library, decltype(&DllMain) entryPoint)
{
    const auto module = std::find_if(Modules.begin(), Modules.end(), [](const Module& each) { return !each.Library; });
    if (module == Modules.end())
    {
        dlclose(library);
        return Fail(ERROR_NO_SYSTEM_RESOURCES, nullptr);
    }
    module->Library = library;
    module->EntryPoint = entryPoint;
    module->Begin = image.Begin;
    module->Size = image.Size;
    module->References = 1;

    if (entryPoint && !entryPoint(image.GetHandle(), DLL_PROCESS_ATTACH, nullptr))
    {
        FreeLibrary(image.GetHandle());
        return Fail(ERROR_DLL_INIT_FAILED, nullptr);
    }
    return image.GetHandle();
}

// With the loader lock held.
HMODULE AddReference(const Image& image)
{
    const HMODULE module = TryAddReference(image.GetHandle());
    return module ? module : AddModule(image, dlopen(image.Path.c_str(), RTLD_NOW), nullptr);
}

// With the loader lock held.
HMODULE Map(const fs::path& file)
{
    void* library = dlopen(file.c_str(), RTLD_NOW);
    link_map* map = nullptr;
    if (!library || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0)
    {
        std::fprintf(stderr, "LoadLibrary: %s\n", dlerror());
        return Fail(ERROR_BAD_EXE_FORMAT, nullptr);
    }
    const Image image = ImageAt(map->l_ld).value();
    return AddModule(image, library, reinterpret_cast<decltype(&DllMain)>(FindExport(image, "DllMain")));
}

} // namespace

HMODULE LoadLibraryW(const wchar_t* name)
{
    const PlatformCall platform;
    return LoadLibraryExW(name, nullptr, 0);
}

HMODULE LoadLibraryExW(const wchar_t* name, HANDLE file, DWORD flags)
{
    const PlatformCall platform;
    if (!name || !*name || file || (flags & ~LOAD_LIBRARY_SEARCH_SYSTEM32) != 0)
    {
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    const fs::path path = ToPath(name);
    const bool systemOnly = flags == LOAD_LIBRARY_SEARCH_SYSTEM32;
    if (systemOnly && path.has_parent_path() && path.is_relative())
    {
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    }

    const auto lock = LockLoader();
    if (const auto image = ImageNamed(path))
    {
        return AddReference(*image);
    }

    // An absolute path takes the place of the folder that it is appended to.
    fs::path found = systemOnly ? fs::path() : FindFile(Immortal<Program>().Path.parent_path() / path);
    if (found.empty())
    {
        found = FindFile(SystemDirectory() / path);
    }
    if (found.empty())
    {
        return Fail(ERROR_MOD_NOT_FOUND, nullptr);
    }
    const auto image = ImageNamed(found);
    return image ? AddReference(*image) : Map(found);
}

BOOL FreeLibrary(HMODULE module)
{
    const PlatformCall platform;
    if (module == Immortal<Program>().GetHandle())
    {
        return TRUE;
    }
    const auto entry = std::find_if(Modules.begin(), Modules.end(), [module](const Module& each) {
        return each.References.load(kRelaxed) != 0 && reinterpret_cast<HMODULE>(each.Begin.load(kRelaxed)) == module;
    });
    if (entry == Modules.end())
    {
        return Fail(ERROR_MOD_NOT_FOUND, FALSE);
    }
    if (entry->TryDropReferenceButLast())
    {
        return TRUE;
    }

    const auto lock = LockLoader();
    if (--entry->References == 0)
    {
        if (entry->EntryPoint)
        {
            entry->EntryPoint(module, DLL_PROCESS_DETACH, nullptr);
        }
        dlclose(entry->Library);
        entry->Library = nullptr;
    }
    return TRUE;
}

HMODULE GetModuleHandleW(const wchar_t* name)
{
    const PlatformCall platform;
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module);
    return module;
}

BOOL GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module)
{
    const PlatformCall platform;
    const bool byAddress = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0;
    const bool counted = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0;
    if (!module || (flags & ~(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)))
    {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *module = byAddress && counted ? TryAddReference(name) : nullptr;
    if (*module)
    {
        return TRUE;
    }

    // What is mapped decides, not our counts: a library that dlclose would not let go is still reported.
    const auto lock = LockLoader();
    const auto image = !name ? ImageOf(nullptr) : byAddress ? ImageAt(name) : ImageNamed(ToPath(name));
    if (!image)
    {
        return Fail(ERROR_MOD_NOT_FOUND, FALSE);
    }
    *module = counted ? AddReference(*image) : image->GetHandle();
    return *module != nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, wchar_t* path, DWORD room)
{
    const PlatformCall platform;
    const auto lock = LockLoader();
    const auto image = ImageOf(module);
    if (!image)
    {
        return Fail(ERROR_MOD_NOT_FOUND, 0);
    }
    const std::wstring text = FromUtf8(image->Path.string());
    if (room != 0)
    {
        path[text.copy(path, room - 1)] = L'\0';
    }
    return text.size() < room ? static_cast<DWORD>(text.size()) : Fail(ERROR_INSUFFICIENT_BUFFER, room);
}

FARPROC GetProcAddress(HMODULE module, const char* name)
{
    const PlatformCall platform;
    const auto lock = LockLoader();
    const auto image = ImageOf(module);
    if (!image)
    {
        return Fail(ERROR_MOD_NOT_FOUND, nullptr);
    }
    void* symbol = FindExport(*image, name);
    return symbol ? reinterpret_cast<FARPROC>(symbol) : Fail(ERROR_PROC_NOT_FOUND, nullptr);
}

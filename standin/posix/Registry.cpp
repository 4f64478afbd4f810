/*
 * Keeps a registry in memory, as a tree of keys under three predefined roots. A handle is either a
 * predefined one or stands for an OpenKey, which holds the key, the access asked for and whether
 * it was reached through HKEY_LOCAL_MACHINE. Calls that work on a key go through WithKey, which
 * takes the one lock, resolves the handle, checks rights and deletion and then runs the caller's
 * action. Opening a key under the local machine for more than reading takes an AdministratorRights
 * object on the calling thread.
 */
#include "standin/posix/Handles.h"

#include <algorithm>
#include <map>
#include <vector>

using namespace standin::posix;

namespace
{

struct Value
{
    DWORD Type;
    std::vector<BYTE> Data;
};

// Names are kept in lower case.
struct Key
{
    // Empties the key but leaves it usable itself; the keys below are marked as deleted. Open
    // handles share ownership of those keys, and the mark is what makes WithKey refuse them from
    // then on.
    void Clear()
    {
        for (const auto& [name, subkey] : Subkeys)
        {
            subkey->Clear();
            subkey->Deleted = true;
        }
        Subkeys.clear();
        Values.clear();
    }

    std::map<std::wstring, std::shared_ptr<Key>> Subkeys;
    std::map<std::wstring, Value> Values;
    // Set at creation. RegCreateKeyExW refuses to make a lasting key below a volatile one.
    bool Volatile = false;
    bool Deleted = false;
};

struct OpenKey : KernelObject
{
    OpenKey(std::shared_ptr<Key> key, DWORD access, bool underMachine = false)
        : Target(std::move(key)), Access(access), UnderMachine(underMachine)
    {
    }

    const std::shared_ptr<Key> Target;
    const DWORD Access;
    // Reached through HKEY_LOCAL_MACHINE.
    const bool UnderMachine;
};

struct Root
{
    // Own stays with the root for good. Current is the key in effect, which RegOverridePredefKey
    // may swap for another.
    const std::shared_ptr<Key> Own = std::make_shared<Key>();
    std::shared_ptr<Key> Current = Own;
};

struct Registry
{
    std::mutex Mutex; // Guards every key.
    std::map<HKEY, Root> Roots{{HKEY_CLASSES_ROOT, {}}, {HKEY_CURRENT_USER, {}}, {HKEY_LOCAL_MACHINE, {}}};
};

// Searches without needing the lock, as roots are neither added nor removed once the map is built.
// A root's Current does change and must be read under the mutex.
Root* FindRoot(HKEY handle)
{
    auto& roots = Immortal<Registry>().Roots;
    const auto found = roots.find(handle);
    return found == roots.end() ? nullptr : &found->second;
}

// Runs the action on the handle's key, under the lock, if the handle is good and has the access rights.
template <class Action>
LSTATUS WithKey(HKEY handle, DWORD access, Action action)
{
    // Held until the action has returned, so an action must not call WithKey again: the mutex is
    // not recursive.
    const std::lock_guard lock(Immortal<Registry>().Mutex);
    const Root* root = FindRoot(handle);
    // A predefined handle gets a passing OpenKey with full rights on the key in effect, so that
    // the checks below serve both kinds of handle.
    const auto open = root ? std::make_shared<OpenKey>(root->Current, KEY_ALL_ACCESS) : FindObject<OpenKey>(handle);
    if (!open)
    {
        return ERROR_INVALID_HANDLE;
    }
    // Every bit asked for must have been granted. An access of 0 passes on any open handle.
    if ((open->Access & access) != access)
    {
        return ERROR_ACCESS_DENIED;
    }
    return open->Target->Deleted ? ERROR_KEY_DELETED : action(open->Target);
}

// A null name becomes the empty one, which stands for a key's default value or, as a path, for the
// key itself.
std::wstring ToName(const wchar_t* text)
{
    return ToLower<wchar_t>(text ? text : L"");
}

std::vector<std::wstring> SplitPath(const wchar_t* text)
{
    const std::wstring path = ToName(text);
    std::vector<std::wstring> names;
    // For A\B, the first round takes "a" and moves start to 2, the second takes "b" and moves it
    // to 4, past the end. A trailing backslash adds no name, but a leading or doubled one adds an
    // empty name. Where no backslash follows, the count passed to substr exceeds what is left, so
    // the rest is taken.
    for (std::size_t start = 0; start < path.size(); start += names.back().size() + 1)
    {
        names.push_back(path.substr(start, path.find(L'\\', start) - start));
    }
    return names;
}

// Null if there is no such key.
std::shared_ptr<Key> Descend(std::shared_ptr<Key> key, const std::vector<std::wstring>& names)
{
    for (const std::wstring& name : names)
    {
        const auto found = key->Subkeys.find(name);
        if (found == key->Subkeys.end())
        {
            return nullptr;
        }
        key = found->second;
    }
    return key;
}

HKEY Open(std::shared_ptr<Key> key, DWORD access, bool underMachine = false)
{
    return static_cast<HKEY>(OpenHandle(std::make_shared<OpenKey>(std::move(key), access, underMachine)));
}

// The answer belongs to the handle and not to the key: it is settled at opening and passed on to
// handles opened from it. HKEY_LOCAL_MACHINE counts even while it is overridden with a key from
// elsewhere.
bool IsUnderMachine(HKEY handle)
{
    if (handle == HKEY_LOCAL_MACHINE)
    {
        return true;
    }
    const auto open = FindObject<OpenKey>(handle);
    return open && open->UnderMachine;
}

// The driver runs as a user without administrator rights, to whom Windows grants no more than reading there. Those
// who create keys and set values under it, the tests and the providers' installation, play the administrator.
thread_local int AdministratorScopes = 0;

bool IsRefusedToUsers(DWORD access)
{
    // The two WOW64 flags choose a view and grant nothing, so they are masked off along with
    // reading. KEY_READ | KEY_SET_VALUE leaves the KEY_SET_VALUE bit and is refused.
    return AdministratorScopes == 0 && (access & ~(KEY_READ | KEY_WOW64_64KEY | KEY_WOW64_32KEY)) != 0;
}

} // namespace

standin::posix::AdministratorRights::AdministratorRights() noexcept
{
    // A count, so that scopes may nest. It is per thread, so an object must be destroyed on the
    // thread that made it.
    ++AdministratorScopes;
}

standin::posix::AdministratorRights::~AdministratorRights()
{
    --AdministratorScopes;
}

LSTATUS RegOpenKeyExW(HKEY parent, const wchar_t* subkey, DWORD options, DWORD access, HKEY* key)
{
    const PlatformCall platform;
    if (!key || options != 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    *key = nullptr;
    const bool underMachine = IsUnderMachine(parent);
    if (underMachine && IsRefusedToUsers(access))
    {
        return ERROR_ACCESS_DENIED;
    }
    return WithKey(parent, 0, [&](const std::shared_ptr<Key>& start) {
        // An empty path names the parent itself. A predefined handle then comes back as it is, so
        // that later overrides still apply to it; any other parent yields a further handle to the
        // same key.
        const std::vector<std::wstring> names = SplitPath(subkey);
        const std::shared_ptr<Key> found = Descend(start, names);
        if (!found)
        {
            return ERROR_FILE_NOT_FOUND;
        }
        *key = names.empty() && FindRoot(parent) ? parent : Open(found, access, underMachine);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCreateKeyExW(HKEY parent, const wchar_t* subkey, DWORD reserved, wchar_t* /*keyClass*/, DWORD options,
                        DWORD access, SECURITY_ATTRIBUTES* /*security*/, HKEY* key, DWORD* disposition)
{
    const PlatformCall platform;
    if (!key || !subkey || reserved != 0 || (options & ~REG_OPTION_VOLATILE) != 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (disposition)
    {
        return ERROR_NOT_SUPPORTED;
    }
    const bool underMachine = IsUnderMachine(parent);
    if (underMachine && IsRefusedToUsers(access))
    {
        return ERROR_ACCESS_DENIED;
    }
    // Walks down the path and makes what is missing. A refusal can only come at the first missing
    // key, as those below it would be made with the same options, so it leaves no part of the path
    // behind.
    return WithKey(parent, 0, [&](std::shared_ptr<Key> current) {
        for (const std::wstring& name : SplitPath(subkey))
        {
            if (!current->Subkeys.contains(name))
            {
                if (underMachine && IsRefusedToUsers(KEY_CREATE_SUB_KEY))
                {
                    return ERROR_ACCESS_DENIED;
                }
                if (current->Volatile && options != REG_OPTION_VOLATILE)
                {
                    return ERROR_CHILD_MUST_BE_VOLATILE;
                }
                (current->Subkeys[name] = std::make_shared<Key>())->Volatile = options == REG_OPTION_VOLATILE;
            }
            current = current->Subkeys[name];
        }
        *key = Open(current, access, underMachine);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY key)
{
    const PlatformCall platform;
    // Closing a predefined handle succeeds and changes nothing, so the root stays usable.
    return FindRoot(key) || (FindObject<OpenKey>(key) && EraseHandle(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegDeleteTreeW(HKEY parent, const wchar_t* subkey)
{
    const PlatformCall platform;
    return WithKey(parent, KEY_ALL_ACCESS, [&](const std::shared_ptr<Key>& start) {
        std::vector<std::wstring> names = SplitPath(subkey);
        const std::shared_ptr<Key> key = Descend(start, names);
        if (!key)
        {
            return ERROR_FILE_NOT_FOUND;
        }
        key->Clear();
        if (!names.empty())
        {
            // Copied before pop_back destroys it. The names left lead to the parent, which must
            // exist because the whole path was found under the same lock. With an empty path only
            // the contents go and the key stays.
            const std::wstring last = names.back();
            names.pop_back();
            Descend(start, names)->Subkeys.erase(last);
            key->Deleted = true;
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegOverridePredefKey(HKEY root, HKEY replacement)
{
    const PlatformCall platform;
    Root* entry = FindRoot(root);
    const auto open = FindObject<OpenKey>(replacement);
    if (!entry || (replacement && !open))
    {
        return ERROR_INVALID_HANDLE;
    }
    const std::lock_guard lock(Immortal<Registry>().Mutex);
    // The root holds the key and not the handle, so closing the replacement does not undo the
    // override. A null replacement brings back the root's own key.
    entry->Current = open ? open->Target : entry->Own;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size)
{
    const PlatformCall platform;
    if (reserved || (data && !size))
    {
        return ERROR_INVALID_PARAMETER;
    }
    return WithKey(key, KEY_QUERY_VALUE, [&](const std::shared_ptr<Key>& target) {
        const auto found = target->Values.find(ToName(name));
        if (found == target->Values.end())
        {
            return ERROR_FILE_NOT_FOUND;
        }
        const Value& value = found->second;
        // Compared before *size is overwritten with the value's length. For a value of 6 bytes and
        // a buffer of 4, nothing is copied, *size becomes 6 and the result is ERROR_MORE_DATA.
        // Without a buffer the call succeeds and just tells the type and size.
        const bool fits = !data || value.Data.size() <= *size;
        if (type)
        {
            *type = value.Type;
        }
        if (size)
        {
            *size = static_cast<DWORD>(value.Data.size());
        }
        if (data && fits)
        {
            std::copy(value.Data.begin(), value.Data.end(), data);
        }
        return fits ? ERROR_SUCCESS : ERROR_MORE_DATA;
    });
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size)
{
    const PlatformCall platform;
    if (reserved != 0 || (!data && size != 0))
    {
        return ERROR_INVALID_PARAMETER;
    }
    return WithKey(key, KEY_SET_VALUE, [&](const std::shared_ptr<Key>& target) {
        // Replaces an earlier value of that name, its type included, with a copy of the caller's
        // bytes.
        target->Values[ToName(name)] = {type, {data, data + size}};
        return ERROR_SUCCESS;
    });
}

#pragma once

#include <string>
#include <vector>

// What this process has told a debugger with OutputDebugStringW since the last call, oldest first. On Windows the first
// call starts listening, as a debugger of the process would; nothing before it is seen.
std::vector<std::wstring> TakeDebugOutput();

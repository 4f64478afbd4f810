#pragma once

// What the demos print, and how they fail: a check throws, and RunDemo says in which step.

#include "base/Bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace demo
{

// Returns the exit code of the program.
int RunDemo(void (*steps)());

// The lines that follow, and any failure, belong to this step.
void BeginStep(std::string_view name);
void Say(const std::string& line);

void Check(bool condition, const std::string& failure);
void CheckResult(std::uint32_t result, std::uint32_t expected, const char* request);

template <class Response>
Response Succeeded(Response response, const char* request)
{
    CheckResult(response.Result, 0, request);
    return response;
}

std::string Hex(ByteSpan bytes);
std::string Quoted(const std::wstring& name);

} // namespace demo

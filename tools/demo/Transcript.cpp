#include "tools/demo/Transcript.h"

#include "base/Win32.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace demo
{
namespace
{

std::string Step;
bool StepIsNamed = false;

std::string HexCode(std::uint32_t code)
{
    char text[sizeof("0x12345678")];
    std::snprintf(text, sizeof(text), "0x%08X", code);
    return text;
}

} // namespace

int RunDemo(void (*steps)())
{
    try
    {
        steps();
        std::puts("\nEvery step passed its checks.");
        return EXIT_SUCCESS;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "\nThe step \"%s\" FAILED: %s\n", Step.c_str(), error.what());
        return EXIT_FAILURE;
    }
}

void BeginStep(std::string_view name)
{
    Step = name;
    StepIsNamed = false;
}

void Say(const std::string& line)
{
    std::printf("%-13s%s\n", StepIsNamed ? "" : Step.c_str(), line.c_str());
    std::fflush(stdout);
    StepIsNamed = true;
}

void Check(bool condition, const std::string& failure)
{
    if (!condition)
    {
        throw std::runtime_error(failure);
    }
}

void CheckResult(std::uint32_t result, std::uint32_t expected, const char* request)
{
    Check(result == expected, request + (" gave " + HexCode(result)) + " instead of " + HexCode(expected));
}

std::string Hex(ByteSpan bytes)
{
    std::string text;
    for (const std::uint8_t byte : bytes)
    {
        char digits[sizeof(" FF")];
        std::snprintf(digits, sizeof(digits), text.empty() ? "%02X" : " %02X", byte);
        text += digits;
    }
    return text;
}

std::string Quoted(const std::wstring& name)
{
    constexpr int kMostBytesPerUnit = 3;
    const auto length = static_cast<int>(name.size());
    std::string text(length * kMostBytesPerUnit, '\0');
    text.resize(WideCharToMultiByte(CP_UTF8, 0, name.data(), length, text.data(), length * kMostBytesPerUnit, nullptr,
                                    nullptr));
    return '"' + text + '"';
}

} // namespace demo

#pragma once

#include <cstdint>

// The server expects the result of a cryptographic request as an NTE_* code. What has no counterpart is NTE_FAIL.

std::int32_t NtStatusToNteError(std::int32_t status);

// Takes Win32 and PC/SC codes. NTE_* codes pass unchanged, and so do most PC/SC codes: a wrong PIN stays a wrong PIN.
std::uint32_t ErrorToNteError(std::uint32_t error);

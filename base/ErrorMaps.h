#pragma once

#include <cstdint>

// Crypto responses carry NTE_* codes, so other families are mapped to those. What has no counterpart is NTE_FAIL.

std::int32_t NtStatusToNteError(std::int32_t status);

// Takes Win32 and PC/SC codes. NTE_* codes pass unchanged, and so do most PC/SC codes: a wrong PIN stays a wrong PIN.
std::uint32_t ErrorToNteError(std::uint32_t error);

#pragma once

// For Wine the libraries of this folder are built as Linux code, to reach OpenSSL, and are called by Windows code.
// Only plain C types cross between the two, in the calling convention of Windows.
#ifdef STANDIN_WINELIB
#define STANDIN_CNG_API __attribute__((ms_abi))
#else
#define STANDIN_CNG_API
#endif

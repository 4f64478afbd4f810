#pragma once

// The one place that includes the core Windows header. That header has a few NTSTATUS codes of its own, which would
// clash with the full set.
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS

using NTSTATUS = LONG;
#include <ntstatus.h>

// The driver has operations of these names and no use for the window messages.
#undef PostMessage
#undef SendMessage

#pragma once

#include "base/Bytes.h"
#include "base/Win32.h"

// Replaces the output with the icon as one zlib stream, and returns a PC/SC result. An empty icon is refused and
// leaves the output alone; any other failure empties it.
LONG CompressReaderIcon(ByteSpan icon, Bytes& compressed);

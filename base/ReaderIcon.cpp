#include "base/ReaderIcon.h"

#include "base/Trace.h"

#include <zlib.h>

LONG CompressReaderIcon(ByteSpan icon, Bytes& compressed)
{
    if (icon.empty())
    {
        return SCARD_E_INVALID_PARAMETER;
    }

    const auto iconSize = static_cast<uLong>(icon.size());
    uLongf size = compressBound(iconSize);
    compressed.assign(size, 0);
    const int result = compress2(compressed.data(), &size, icon.data(), iconSize, Z_DEFAULT_COMPRESSION);
    if (result == Z_OK)
    {
        compressed.resize(size);
        return ERROR_SUCCESS;
    }

    TRACE_ERROR("compress2 failed: " << result);
    compressed.clear();
    switch (result)
    {
    case Z_BUF_ERROR:
        return SCARD_E_INSUFFICIENT_BUFFER;
    case Z_MEM_ERROR:
        return SCARD_E_NO_MEMORY;
    case Z_STREAM_ERROR:
        return SCARD_E_INVALID_PARAMETER;
    default:
        return SCARD_F_INTERNAL_ERROR;
    }
}

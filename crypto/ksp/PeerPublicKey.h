#pragma once

#include "base/Bytes.h"
#include "crypto/Handles.h"

#include <cstdint>

// The other party's key of a secret agreement, from an X.509 certificate or a CNG blob. Throws Win32Error.
UniqueBCryptKey ImportPeerPublicKey(std::uint32_t format, ByteSpan encoded);

#pragma once

#include "base/Ownership.h"

#include <winscard.h>

// For what is given back without anybody to tell of a failure, which is only traced. The card is left as it is.
void EndPcscTransaction(SCARDHANDLE card) noexcept;
void DisconnectPcscCard(SCARDHANDLE card) noexcept;
void ReleasePcscContext(SCARDCONTEXT context) noexcept;

using UniquePcscCard = lumo::Unique<SCARDHANDLE, DisconnectPcscCard>;
using UniquePcscTransaction = lumo::Unique<SCARDHANDLE, EndPcscTransaction>;
using UniquePcscContext = lumo::Unique<SCARDCONTEXT, ReleasePcscContext>;

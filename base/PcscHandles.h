#pragma once

#include "base/Ownership.h"

#include <winscard.h>

// Whether what a disconnect or a release gave back is gone from the service after that result. Any other failure leaves
// it open there.
bool IsGoneAfterGivingBack(LONG result) noexcept;

// Whether the service no longer holds the handle's transaction after an end failed so: the card went or was reset, the
// handle or the service is gone, or there was no transaction.
bool EndsTheTransaction(LONG result) noexcept;

// For what is given back without anybody to tell of a failure, which is only traced. The card is left as it is. The
// service may refuse one for the moment and keep the object open until the process ends: a transaction, or an
// exclusive handle, holds the card for every application on the machine, and a context its handles. So a give-back
// whose result leaves the object open is tried again, four times in all at most.
void EndPcscTransaction(SCARDHANDLE card) noexcept;
void DisconnectPcscCard(SCARDHANDLE card) noexcept;
void ReleasePcscContext(SCARDCONTEXT context) noexcept;

// The same, for a caller that keeps on record what the service would not let go of: true when it has.
bool GiveBackPcscTransaction(SCARDHANDLE card) noexcept;
bool GiveBackPcscCard(SCARDHANDLE card) noexcept;
bool GiveBackPcscContext(SCARDCONTEXT context) noexcept;

using UniquePcscCard = lumo::Unique<SCARDHANDLE, DisconnectPcscCard>;
using UniquePcscTransaction = lumo::Unique<SCARDHANDLE, EndPcscTransaction>;
using UniquePcscContext = lumo::Unique<SCARDCONTEXT, ReleasePcscContext>;

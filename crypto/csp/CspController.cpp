#include "crypto/csp/CspController.h"

#include "crypto/csp/CspWorker.h"

NimoCryptCspController::NimoCryptCspController(const DriverLink& driver, NimoCryptSelector& selector) noexcept
    : NimoCryptBaseController(driver, selector)
{
}

lumo::RefPtr<NimoCryptBaseController::CryptBaseWorker> NimoCryptCspController::CreateWorker()
{
    return lumo::MakeRef<CryptCspWorker>(*this);
}

#pragma once

#include "crypto/CryptBaseController.h"

// Serves cards through their CryptoAPI provider.
class NimoCryptCspController final : public NimoCryptBaseController
{
public:
    class CryptCspWorker;

    NimoCryptCspController(const DriverLink& driver, NimoCryptSelector& selector) noexcept;

private:
    lumo::RefPtr<CryptBaseWorker> CreateWorker() override;
};

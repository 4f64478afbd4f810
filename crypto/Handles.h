#pragma once

#include "base/Ownership.h"
#include "base/PcscHandles.h"

#include <bcrypt.h>
#include <ncrypt.h>
#include <wincrypt.h>

// A channel command has this name, and we call CryptSignHashW by its own.
#undef CryptSignHash

// Owners for what the cryptographic interfaces hand out. A release that fails is traced.

void ReleaseCspContext(HCRYPTPROV context) noexcept;
void DestroyCspKey(HCRYPTKEY key) noexcept;
void DestroyCspHash(HCRYPTHASH hash) noexcept;

using UniqueCspContext = lumo::Unique<HCRYPTPROV, ReleaseCspContext>;
using UniqueCspKey = lumo::Unique<HCRYPTKEY, DestroyCspKey>;
using UniqueCspHash = lumo::Unique<HCRYPTHASH, DestroyCspHash>;

void FreeProvider(NCRYPT_PROV_HANDLE provider) noexcept;
void FreeKey(NCRYPT_KEY_HANDLE key) noexcept;
void FreeSecret(NCRYPT_SECRET_HANDLE secret) noexcept;
void FreeKspBuffer(void* buffer) noexcept;

using UniqueKspProvider = lumo::Unique<NCRYPT_PROV_HANDLE, FreeProvider>;
using UniqueKspKey = lumo::Unique<NCRYPT_KEY_HANDLE, FreeKey>;
using UniqueKspSecret = lumo::Unique<NCRYPT_SECRET_HANDLE, FreeSecret>;
template <class T>
using UniqueKspBuffer = lumo::Unique<T*, FreeKspBuffer>;

void CloseBCryptAlgorithm(BCRYPT_ALG_HANDLE algorithm) noexcept;
void DestroyBCryptKey(BCRYPT_KEY_HANDLE key) noexcept;

using UniqueBCryptAlgorithm = lumo::Unique<BCRYPT_ALG_HANDLE, CloseBCryptAlgorithm>;
using UniqueBCryptKey = lumo::Unique<BCRYPT_KEY_HANDLE, DestroyBCryptKey>;

void FreeCertificate(PCCERT_CONTEXT certificate) noexcept;
void FreeLocalMemory(void* memory) noexcept;

using UniqueCertificate = lumo::Unique<PCCERT_CONTEXT, FreeCertificate>;
using UniqueLocalBytes = lumo::Unique<BYTE*, FreeLocalMemory>;

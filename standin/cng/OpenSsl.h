/*
 * Gives the OpenSSL objects used here unique_ptr types that call the matching free function, so
 * that they are also released when a refusal is thrown halfway.
 */
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

// Owners of OpenSSL's objects.
namespace standin::ssl
{

template <auto Free>
struct Deleter
{
    // Called only for a non-null pointer, as unique_ptr checks first.
    void operator()(auto* object) const { Free(object); }
};

template <class T, auto Free>
using Owner = std::unique_ptr<T, Deleter<Free>>;

using Certificate = Owner<X509, X509_free>;
using EcdsaSignature = Owner<ECDSA_SIG, ECDSA_SIG_free>;
using Key = Owner<EVP_PKEY, EVP_PKEY_free>;
using KeyContext = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Number = Owner<BIGNUM, BN_free>;
using ParameterBuilder = Owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Parameters = Owner<OSSL_PARAM, OSSL_PARAM_free>;

} // namespace standin::ssl

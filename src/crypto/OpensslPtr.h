#pragma once
// OpenSSL objects held by std::unique_ptr with their own free function as the
// deleter, so every path out of a function frees what it made.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

template <auto FreeFunction>
struct OpensslFree {
    template <typename T>
    void operator()(T* object) const
    {
        FreeFunction(object);
    }
};

template <typename T, auto FreeFunction>
using OpensslPtr = std::unique_ptr<T, OpensslFree<FreeFunction>>;

using EvpPkeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpCipherCtxPtr = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BignumPtr = OpensslPtr<BIGNUM, BN_free>;
// A number that may be secret (a private exponent) is zeroed as it is freed.
using SecretBignumPtr = OpensslPtr<BIGNUM, BN_clear_free>;

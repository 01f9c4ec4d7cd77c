#pragma once
// OpenSSL objects held by std::unique_ptr with their own free function as the
// deleter, so every path out of a function frees what it made.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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
using EvpMdCtxPtr = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using BignumPtr = OpensslPtr<BIGNUM, BN_free>;
// A number that may be secret (a private exponent) is zeroed as it is freed.
using SecretBignumPtr = OpensslPtr<BIGNUM, BN_clear_free>;
using BioPtr = OpensslPtr<BIO, BIO_free_all>;
using X509Ptr = OpensslPtr<X509, X509_free>;
using X509StorePtr = OpensslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpensslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using Pkcs12Ptr = OpensslPtr<PKCS12, PKCS12_free>;
using CmsPtr = OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

// Stacks of certificates own their elements.
struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
// A stack that only borrows its certificates.
struct X509StackShallowFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using X509ShallowStackPtr = std::unique_ptr<STACK_OF(X509), X509StackShallowFree>;
// What a PEM file holds, each item with its certificate, list or key.
struct X509InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using X509InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree>;

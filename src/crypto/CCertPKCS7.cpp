#include "crypto/CCertPKCS7.h"

#include <openssl/objects.h>

#include <memory>

#include "crypto/CCertificate.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpensslUtility.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"

CCertPKCS7::CCertPKCS7(long& result)
{
    result = Reset();
    if (result != 0)
        HVX_LOG_ERROR("initPKCS7", result);
}

CCertPKCS7::~CCertPKCS7() { PKCS7_free(m_pPKCS7); }

long CCertPKCS7::Reset()
{
    PKCS7_free(m_pPKCS7);
    m_pPKCS7 = PKCS7_new();
    if (m_pPKCS7 == nullptr) {
        HVX_LOG_DEBUG('E', "PKCS7_new %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTPKCS7_ERROR_OPENSSL_LIB;
    }
    if (PKCS7_set_type(m_pPKCS7, NID_pkcs7_signed) != 1) {
        HVX_LOG_DEBUG('E', "PKCS7_set_type %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTPKCS7_ERROR_OPENSSL_LIB;
    }
    if (PKCS7_content_new(m_pPKCS7, NID_pkcs7_data) != 1) {
        HVX_LOG_DEBUG('E', "PKCS7_content_new %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTPKCS7_ERROR_OPENSSL_LIB;
    }
    return 0;
}

long CCertPKCS7::AddCertToPKCS7(X509* certificate)
{
    if (certificate == nullptr)
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    if (m_pPKCS7 == nullptr)
        return CERTPKCS7_ERROR_NULL_POINTER;
    if (PKCS7_add_certificate(m_pPKCS7, certificate) != 1) {
        HVX_LOG_DEBUG('E', "PKCS7_add_certificate %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTPKCS7_ERROR_OPENSSL_LIB;
    }
    return 0;
}

long CCertPKCS7::AddCertToPKCS7(CCertificate* certificate)
{
    if (certificate == nullptr)
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    if (m_pPKCS7 == nullptr)
        return CERTPKCS7_ERROR_NULL_POINTER;
    unsigned int length = 0;
    unsigned char* der = nullptr;
    long rc = certificate->GetCertDERAlloc(length, der);
    std::unique_ptr<unsigned char[]> holder(der);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::GetCertDERAlloc", rc);
        return rc;
    }
    rc = AddCertToPKCS7(length, der);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificate::AddCertToPKCS7", rc);
    return rc;
}

long CCertPKCS7::AddCertToPKCS7(unsigned int length, const unsigned char* der)
{
    if (length == 0 || der == nullptr)
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    X509* certificate = X509_new();
    if (certificate == nullptr) {
        HVX_LOG_DEBUG('E', "X509_new %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTPKCS7_ERROR_OPENSSL_LIB;
    }
    const long rc = COpenSSLCertUtils::GetX509FromDER(length, der, certificate);
    X509Ptr holder(certificate);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetX509FromDER", rc);
        return rc;
    }
    return AddCertToPKCS7(holder.get());
}

long CCertPKCS7::GetX509Stack(STACK_OF(X509) * &stack)
{
    if (stack != nullptr)
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    if (m_pPKCS7 == nullptr)
        return CERTPKCS7_ERROR_NULL_POINTER;
    const int type = OBJ_obj2nid(m_pPKCS7->type);
    if (type == NID_pkcs7_signed) {
        stack = m_pPKCS7->d.sign != nullptr ? m_pPKCS7->d.sign->cert : nullptr;
        return 0;
    }
    if (type == NID_pkcs7_signedAndEnveloped) {
        stack = m_pPKCS7->d.signed_and_enveloped != nullptr ? m_pPKCS7->d.signed_and_enveloped->cert : nullptr;
        return 0;
    }
    HVX_LOG_DEBUG('E', "Unexpected PKCS7 type (%d)", type);
    return CERTPKCS7_ERROR_UNSUPPORTED_PKCS7_TYPE;
}

long CCertPKCS7::GetX509StackAlloc(STACK_OF(X509) * &stack)
{
    STACK_OF(X509)* own = nullptr;
    const long rc = GetX509Stack(own);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7::GetX509Stack", rc);
        return rc;
    }
    if (own == nullptr) {
        HVX_LOG_DEBUG('E', "PKCS7 certificate chain is empty");
        return CERTPKCS7_ERROR_NULL_POINTER;
    }
    X509StackPtr copies(sk_X509_new_null());
    if (!copies) {
        HVX_LOG_DEBUG('E', "sk_new_null %s", COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTPKCS7_ERROR_OPENSSL_LIB;
    }
    for (int i = 0; i < sk_X509_num(own); ++i) {
        X509* member = sk_X509_value(own, i);
        if (member == nullptr) {
            HVX_LOG_DEBUG('E', "unexpected null pointer in X509 stack");
            return CERTPKCS7_ERROR_UNEXPECTED;
        }
        X509Ptr copy(X509_dup(member));
        if (!copy) {
            HVX_LOG_DEBUG('E', "X509_dup returned NULL");
            return CERTPKCS7_ERROR_UNEXPECTED;
        }
        if (sk_X509_push(copies.get(), copy.get()) <= 0) {
            HVX_LOG_DEBUG('E', "sk_X509_push %s", COpensslUtility::GetLastOpenSSLError().c_str());
            return CERTPKCS7_ERROR_OPENSSL_LIB;
        }
        copy.release();
    }
    stack = copies.release();
    return 0;
}

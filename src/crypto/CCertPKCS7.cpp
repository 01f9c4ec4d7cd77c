/*
 * Builds and reads the certificate set of one OpenSSL PKCS7 object, m_pPKCS7, which every method
 * shares. Adding runs down a chain of overloads: a list goes to single CCertificate objects, those
 * to DER, DER to an X509, and only the X509 form touches the structure. Reading starts at
 * GetX509Stack, which finds the set by PKCS #7 type; GetX509StackAlloc and GetDERCertList copy
 * from what it returns. A constructor reports failure through its result argument, so callers must
 * look at that before using the object.
 */
#include "crypto/CCertPKCS7.h"

#include "crypto/CCertificate.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpensslUtility.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"

namespace {
// Logs the failed OpenSSL call with OpenSSL's own error text.
// what: the failed call, the text before OpenSSL's error text.
long OpensslFailure(const char* what)
{
    // Always gives back the same code, so a caller can log and return in one statement.
    HVX_LOG_DEBUG('E', "%s %s", what, COpensslUtility::GetLastOpenSSLError().c_str());
    return CERTPKCS7_ERROR_OPENSSL_LIB;
}
} // namespace

CCertPKCS7::CCertPKCS7(long& result)
{
    result = initPKCS7();
    if (result != 0)
        HVX_LOG_ERROR("initPKCS7", result);
}

CCertPKCS7::CCertPKCS7(long& result, const std::vector<unsigned char>& der)
{
    if (der.empty()) {
        result = CERTPKCS7_ERROR_BAD_PARAMETER;
        return;
    }
    // d2i_PKCS7 moves the pointer it is given past what it read, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char* cursor = der.data();
    m_pPKCS7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size()));
    result = m_pPKCS7 == nullptr ? OpensslFailure("d2i_PKCS7") : 0;
}

CCertPKCS7::CCertPKCS7(long& result, const std::list<CCertificate*>& certificates)
{
    if (certificates.empty()) {
        result = CERTPKCS7_ERROR_BAD_PARAMETER;
        return;
    }
    result = initPKCS7();
    if (result != 0) {
        HVX_LOG_ERROR("initPKCS7", result);
        return;
    }
    // A failure here still leaves a bundle holding the certificates added before it; only result
    // tells the caller that the chain is incomplete.
    result = AddCertListToPKCS7(certificates);
    if (result != 0)
        HVX_LOG_ERROR("CCertPKCS7::AddCertListToPKCS7", result);
}

CCertPKCS7::~CCertPKCS7() { PKCS7_free(m_pPKCS7); }

// Replaces whatever the object held with an empty signed-data. The type has to be set before the
// content, because PKCS7_content_new stores the inner data part inside the typed structure. If
// PKCS7_new fails, the member stays null and the other methods answer
// CERTPKCS7_ERROR_NULL_POINTER.
long CCertPKCS7::initPKCS7()
{
    PKCS7_free(m_pPKCS7);
    m_pPKCS7 = PKCS7_new();
    if (m_pPKCS7 == nullptr)
        return OpensslFailure("PKCS7_new");
    if (PKCS7_set_type(m_pPKCS7, NID_pkcs7_signed) != 1)
        return OpensslFailure("PKCS7_set_type");
    if (PKCS7_content_new(m_pPKCS7, NID_pkcs7_data) != 1)
        return OpensslFailure("PKCS7_content_new");
    return 0;
}

// Turns a bundle of any type into an empty signed-data. A stack obtained earlier from GetX509Stack
// dies with the old structure.
long CCertPKCS7::Reset() { return initPKCS7(); }

long CCertPKCS7::GetPKCS7(std::vector<unsigned char>& der)
{
    if (m_pPKCS7 == nullptr)
        return CERTPKCS7_ERROR_NULL_POINTER;
    // The first call only measures. The second writes through cursor, which OpenSSL moves, and
    // must produce the same length, or the buffer can't be relied on.
    const int length = i2d_PKCS7(m_pPKCS7, nullptr);
    if (length <= 0)
        return OpensslFailure("i2d_PKCS7");
    der.resize(static_cast<size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_PKCS7(m_pPKCS7, &cursor) != length)
        return OpensslFailure("i2d_PKCS7");
    return 0;
}

long CCertPKCS7::GetX509Stack(STACK_OF(X509) * &stack)
{
    // A stack that comes in non-null is refused, since overwriting the pointer could lose one the
    // caller still owns.
    if (stack != nullptr)
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    if (m_pPKCS7 == nullptr)
        return CERTPKCS7_ERROR_NULL_POINTER;
    // The member d is a union, so the type must be known before d.sign or d.signed_and_enveloped
    // is read. Success can still give a null stack, which callers have to test for.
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
    long rc = GetX509Stack(own);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7::GetX509Stack", rc);
        return rc;
    }
    if (own == nullptr) {
        HVX_LOG_DEBUG('E', "PKCS7 certificate chain is empty");
        return CERTPKCS7_ERROR_NULL_POINTER;
    }
    // Holds the copies until release() hands them over. The caller's stack is assigned only at the
    // end, so a failure leaves it as it was.
    X509StackPtr copies(sk_X509_new_null());
    if (!copies)
        return OpensslFailure("sk_new_null");
    for (int i = 0; i < sk_X509_num(own); ++i) {
        const X509* member = sk_X509_value(own, i);
        if (member == nullptr) {
            HVX_LOG_DEBUG('E', "unexpected null pointer in X509 stack");
            return CERTPKCS7_ERROR_UNEXPECTED;
        }
        X509* copy = X509_dup(member);
        if (copy == nullptr) {
            HVX_LOG_DEBUG('E', "X509_dup returned NULL");
            return CERTPKCS7_ERROR_UNEXPECTED;
        }
        // A failed push takes no ownership, so the copy has to be freed here.
        if (sk_X509_push(copies.get(), copy) <= 0) {
            X509_free(copy);
            return OpensslFailure("sk_X509_push");
        }
    }
    stack = copies.release();
    return 0;
}

long CCertPKCS7::GetDERCertList(std::list<std::vector<unsigned char>>& certificates)
{
    if (m_pPKCS7 == nullptr)
        return CERTPKCS7_ERROR_NULL_POINTER;
    // Cleared before reading, so old entries never mix with new ones. A failure part way leaves
    // the certificates already converted in the list.
    certificates.clear();
    STACK_OF(X509)* own = nullptr;
    long rc = GetX509Stack(own);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7::GetX509Stack", rc);
        return rc;
    }
    if (own == nullptr) {
        HVX_LOG_DEBUG('E', "PKCS7 certificate chain is empty");
        return CERTPKCS7_ERROR_NULL_POINTER;
    }
    for (int i = 0; i < sk_X509_num(own); ++i) {
        X509* member = sk_X509_value(own, i);
        if (member == nullptr) {
            HVX_LOG_DEBUG('E', "sk_X509_value returned NULL");
            return CERTPKCS7_ERROR_OPENSSL_LIB;
        }
        const int length = i2d_X509(member, nullptr);
        if (length <= 0)
            return OpensslFailure("i2d_X509");
        std::vector<unsigned char> der(static_cast<size_t>(length));
        unsigned char* cursor = der.data();
        if (i2d_X509(member, &cursor) != length)
            return OpensslFailure("i2d_X509");
        certificates.push_back(std::move(der));
    }
    return 0;
}

long CCertPKCS7::AddCertToPKCS7(X509* certificate)
{
    if (certificate == nullptr)
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    if (m_pPKCS7 == nullptr)
        return CERTPKCS7_ERROR_NULL_POINTER;
    // OpenSSL creates the certificate set on the first add, and refuses types that have no such
    // set.
    if (PKCS7_add_certificate(m_pPKCS7, certificate) != 1)
        return OpensslFailure("PKCS7_add_certificate");
    return 0;
}

long CCertPKCS7::AddCertToPKCS7(CCertificate* certificate)
{
    if (certificate == nullptr)
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    if (m_pPKCS7 == nullptr)
        return CERTPKCS7_ERROR_NULL_POINTER;
    // Going through DER gives the bundle an X509 of its own, parsed afresh. The buffer is ours to
    // delete whether or not the add succeeds.
    unsigned int length = 0;
    unsigned char* der = nullptr;
    long rc = certificate->GetCertDERAlloc(length, der);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::GetCertDERAlloc", rc);
        return rc;
    }
    rc = AddCertToPKCS7(length, der);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificate::AddCertToPKCS7", rc);
    delete[] der;
    return rc;
}

long CCertPKCS7::AddCertToPKCS7(unsigned int length, const unsigned char* der)
{
    if (length == 0 || der == nullptr)
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    X509* object = X509_new();
    if (object == nullptr)
        return OpensslFailure("X509_new");
    // The decoder replaces the object it is given.
    const long rc = COpenSSLCertUtils::GetX509FromDER(length, der, object);
    // Wrapped only after the decoder ran, because object may then point elsewhere, and before rc
    // is tested, so that the failure path frees it too.
    X509Ptr certificate(object);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetX509FromDER", rc);
        return rc;
    }
    return AddCertToPKCS7(certificate.get());
}

long CCertPKCS7::AddCertListToPKCS7(const std::list<CCertificate*>& certificates)
{
    if (certificates.empty())
        return CERTPKCS7_ERROR_BAD_PARAMETER;
    // A list holding only null entries adds nothing and still returns 0.
    for (CCertificate* certificate : certificates) {
        if (certificate == nullptr) {
            HVX_LOG_DEBUG('W', "Unexpected NULL element in certificate list");
            continue;
        }
        const long rc = AddCertToPKCS7(certificate);
        if (rc != 0) {
            HVX_LOG_ERROR("CCertPKCS7::AddCertToPKCS7", rc);
            return rc;
        }
    }
    return 0;
}

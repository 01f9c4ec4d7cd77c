/*
 * Keeps a certificate's distinguished name as DER bytes and converts it from and to OpenSSL's
 * X509_NAME. Constructors report through result, and a failed one leaves m_der empty, which the
 * getters then report as an error. Raw bytes are not parsed until GetName, so malformed DER passes
 * construction.
 */
#include "crypto/CCertDistName.h"

#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"

CCertDistName::CCertDistName(long& result, const unsigned char* bytes, unsigned int length)
{
    result = setName(bytes, length);
}

CCertDistName::CCertDistName(long& result, const std::vector<unsigned char>& der)
{
    result = setName(der.data(), static_cast<unsigned>(der.size()));
}

CCertDistName::CCertDistName(long& result, const X509_NAME* name)
{
    if (name == nullptr) {
        result = CERTSTORE_ERROR_BAD_PARAMETER;
        HVX_LOG_ERROR("CCertDistName::setName", result);
        return;
    }
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, hence the copy and the
    // OPENSSL_free.
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0 || der == nullptr) {
        result = CERTSTORE_ERROR_NULL_POINTER;
        HVX_LOG_ERROR("i2d_X509_NAME", result);
        return;
    }
    m_der.assign(der, der + length);
    OPENSSL_free(der);
    result = 0;
}

long CCertDistName::setName(const unsigned char* bytes, unsigned int length)
{
    if (bytes == nullptr || length == 0) {
        HVX_LOG_ERROR("CCertDistName::setName", CERTSTORE_ERROR_BAD_PARAMETER);
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    m_der.assign(bytes, bytes + length);
    return 0;
}

long CCertDistName::GetDER(std::vector<unsigned char>& der) const
{
    if (m_der.empty())
        return CERTSTORE_ERROR_NULL_POINTER;
    der = m_der;
    return 0;
}

long CCertDistName::GetName(X509_NAME*& name) const
{
    if (m_der.empty())
        return CERTSTORE_ERROR_NULL_POINTER;
    // d2i_X509_NAME advances the pointer it is given, so it gets a separate cursor.
    const unsigned char* cursor = m_der.data();
    X509_NAME* decoded = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(m_der.size()));
    if (decoded == nullptr) {
        HVX_LOG_DEBUG('E', "X509_NAME_new failed");
        return CERTSTORE_ERROR_MEMALLOC_FAILED;
    }
    // The caller owns the new object; on failure name is unchanged.
    name = decoded;
    return 0;
}

bool CCertDistName::operator==(const CCertDistName& other) const
{
    // Bytes are compared, and an empty name equals nothing, itself included.
    return !m_der.empty() && m_der == other.m_der;
}

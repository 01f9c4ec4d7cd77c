/*
 * Holds a password on behalf of a PKCS #12 implementation and builds root stripping and root
 * detection on that implementation's virtual operations. Whether m_pDataCrypt is set decides how
 * the password block is allocated, read and freed, so the pointer must not change while a block is
 * held. StripRoot splits the file, drops the roots and rebuilds it with the stored password; the
 * split in turn can come back here through IsRootCert to sort the certificates.
 */
#include "crypto/CCertPKCS12Base.h"

#include <cstring>
#include <new>

#include "crypto/CCertificate.h"
#include "foundation/CAppLog.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/SecureString.h"

CCertPKCS12Base::CCertPKCS12Base(long& result, IDataCrypt::PFDataCryptCreate factory)
{
    result = 0;
    if (factory == nullptr)
        return;
    // On failure the pointer is reset, so the destructor does not call into a data crypt that was
    // never made.
    result = factory(m_pDataCrypt);
    if (result != 0) {
        HVX_LOG_ERROR("IDataCrypt::PFDataCryptCreate", result);
        m_pDataCrypt = nullptr;
    }
}

// The password goes first: its block came from the data crypt and can only be given back while
// that still exists.
CCertPKCS12Base::~CCertPKCS12Base()
{
    ClearPassword();
    if (m_pDataCrypt != nullptr)
        m_pDataCrypt->DestroyDataCrypt();
}

// ---- The password ----

void CCertPKCS12Base::ClearPassword()
{
    // The block returns to whichever allocator made it, the data crypt or new[]. Resetting both
    // fields makes a second call harmless, which SetPassword and the destructor rely on.
    if (m_password == nullptr)
        return;
    if (m_pDataCrypt != nullptr) {
        const long rc = m_pDataCrypt->CryptMemFree(m_password, true);
        if (rc != 0)
            HVX_LOG_ERROR("IDataCrypt::CryptMemFree", rc);
    } else {
        CWipedBuffer::Wipe(m_password, m_passwordLength);
        delete[] m_password;
    }
    m_password = nullptr;
    m_passwordLength = 0;
}

long CCertPKCS12Base::SetPassword(const std::string& password)
{
    // The old password is dropped before the new one is stored, so a failure below leaves none.
    ClearPassword();
    if (m_pDataCrypt != nullptr) {
        unsigned char* block = nullptr;
        unsigned length = 0;
        const long rc = m_pDataCrypt->EncryptStringAlloc(password.c_str(), block, length);
        if (rc != 0) {
            HVX_LOG_ERROR("IDataCrypt::EncryptDataAlloc", rc);
            return rc;
        }
        m_password = block;
        m_passwordLength = length;
        return 0;
    }
    // The block is zero-filled and one byte longer than the text, so it stays terminated: "abc"
    // takes 4 bytes, of which 3 are copied. Text after an embedded null character is not kept.
    const size_t length = password.size() + 1;
    m_password = new (std::nothrow) unsigned char[length]();
    if (m_password == nullptr)
        return CERTPKCS12_ERROR_MEMALLOC_FAILED;
    std::memcpy(m_password, password.c_str(), strnlen(password.c_str(), password.size()));
    m_passwordLength = static_cast<uint32_t>(length);
    return 0;
}

long CCertPKCS12Base::GetPassword(std::string& password)
{
    SecureString<std::string>::Reset(password);
    if (m_pDataCrypt == nullptr) {
        if (m_password != nullptr) {
            const char* text = reinterpret_cast<const char*>(m_password);
            const size_t length = strnlen(text, m_passwordLength);
            // Room first, so the text is never copied into a buffer that is
            // then given back unwiped.
            password.reserve(length + 1);
            password.assign(text, length);
        }
        return 0;
    }
    char* copy = nullptr;
    unsigned length = 0;
    long rc = m_pDataCrypt->DecryptStringAlloc(m_password, m_passwordLength, copy, length);
    if (rc != 0) {
        HVX_LOG_ERROR("IDataCrypt::DecryptData", rc);
        return rc;
    }
    // The length is cut at the first null character, so a terminator counted in the decrypted
    // length does not become part of the password.
    const size_t textLength = strnlen(copy, length);
    password.reserve(textLength + 1);
    password.assign(copy, textLength);
    rc = m_pDataCrypt->CryptMemFree(copy, true);
    if (rc != 0) {
        HVX_LOG_ERROR("IDataCrypt::CryptMemFree", rc);
        return rc;
    }
    return 0;
}

// ---- Roots ----

long CCertPKCS12Base::StripRoot()
{
    // The parts are independent copies, which matters because the rebuild may release the open
    // file before it reads them. The private key is wiped on success and failure alike.
    std::vector<unsigned char> certificate;
    std::vector<unsigned char> privateKey;
    std::list<std::vector<unsigned char>> caCertificates;
    std::list<std::vector<unsigned char>> rootCertificates;
    long rc = GetPKCS12Cracked(certificate, privateKey, caCertificates, rootCertificates);
    if (rc == 0) {
        // Handing over an empty root list is what removes the roots; the CA certificates pass
        // through unchanged.
        rootCertificates.clear();
        SecureString<std::string> password;
        rc = GetPassword(password);
        if (rc != 0) {
            HVX_LOG_ERROR("CCertPKCS12Base::GetPassword", rc);
        } else {
            rc = OpenPKCS12(password, certificate, privateKey, caCertificates, rootCertificates);
            if (rc != 0)
                HVX_LOG_ERROR("CCertPKCS12Base::OpenPKCS12", rc);
        }
    } else {
        HVX_LOG_ERROR("CCertPKCS12Base::GetPKCS12Cracked", rc);
    }
    CWipedBuffer::Wipe(privateKey.data(), privateKey.size());
    return rc;
}

// Creates a certificate object just for this check and releases it whatever the outcome.
long CCertPKCS12Base::IsRootCert(std::vector<unsigned char> der, bool& isRoot)
{
    CCertificate* certificate = nullptr;
    long rc = CreateCertificate(certificate);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS12Base::CreateCertificate", rc);
        return rc;
    }
    rc = isRootCert(std::move(der), certificate, isRoot);
    if (rc != 0)
        HVX_LOG_ERROR("CCertPKCS12Base::isRootCert", rc);
    ReleaseCertificate(certificate);
    return rc;
}

long CCertPKCS12Base::isRootCert(std::vector<unsigned char> der, CCertificate* certificate, bool& isRoot)
{
    // A failed check leaves isRoot true, so the result code must be looked at before the flag.
    isRoot = true;
    if (certificate == nullptr) {
        HVX_LOG_DEBUG('E', "CCertificate is NULL");
        return CERTPKCS12_ERROR_BAD_PARAMETER;
    }
    if (der.empty()) {
        HVX_LOG_DEBUG('E', "Cert DER is empty");
        return CERTPKCS12_ERROR_BAD_PARAMETER;
    }
    long rc = certificate->Open(static_cast<unsigned int>(der.size()), der.data());
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::Open", rc);
        return rc;
    }
    eCertType type = CERT_TYPE_UNKNOWN;
    rc = certificate->GetCertType(type);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::GetCertType", rc);
        return rc;
    }
    isRoot = type == CERT_TYPE_SELF_SIGNED;
    return 0;
}

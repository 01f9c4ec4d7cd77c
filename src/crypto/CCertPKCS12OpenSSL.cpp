/*
 * Implements the PKCS #12 operations with OpenSSL around one PKCS12 object, m_pPKCS12, which is
 * replaced on opening or rebuilding and freed at the end. An object comes from Create, which opens
 * the DER and stores the password through the base class. Splitting fetches that password again,
 * parses the file and sorts the extra certificates into CA and root lists; building does the
 * reverse and stores the password it used. The stored password and m_pPKCS12 must therefore always
 * belong together, and both ways of opening end with SetPassword.
 */
#include "crypto/CCertPKCS12OpenSSL.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <new>

#include "crypto/CDataCrypt.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/COpensslUtility.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/SecureString.h"

namespace {
// Triple-DES for the key and the certificate bags of a rebuilt file.
constexpr int kBagCipherNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;

// what: the failed call, the text before OpenSSL's error text.
long OpensslFailure(const char* what)
{
    // Reads OpenSSL's error text, so it has to run before another OpenSSL call can change the
    // error queue.
    HVX_LOG_DEBUG('E', "%s %s", what, COpensslUtility::GetLastOpenSSLError().c_str());
    return CERTPKCS12_ERROR_OPENSSL_LIB;
}

// The DER of certificate into der; the formats name the failed call.
long CertificateDer(X509* certificate, std::vector<unsigned char>& der)
{
    // i2d_X509 with a null target only reports the size. The second call writes and moves its
    // cursor forward, so it gets a copy of the buffer pointer.
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) {
        HVX_LOG_DEBUG('E', "i2d_X509 returned %d: %s", length, COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTPKCS12_ERROR_OPENSSL_LIB;
    }
    der.resize(static_cast<size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509(certificate, &cursor) != length) {
        der.clear();
        return OpensslFailure("i2d_X509 copy failed:");
    }
    return 0;
}
} // namespace

// The base constructor sets result first, and without a working data crypt the file is not opened.
// The virtual OpenPKCS12 call resolves to this class even while the object is being constructed.
CCertPKCS12OpenSSL::CCertPKCS12OpenSSL(long& result, const std::vector<unsigned char>& der,
                                       const std::string& password)
    : CCertPKCS12Base(result, CDataCrypt::CreateDataCrypt)
{
    if (result != 0) {
        HVX_LOG_ERROR("CCertPKCS12Base", result);
        return;
    }
    COpensslUtility::InitOpenSSL(false);
    result = OpenPKCS12(password, der);
    if (result != 0)
        HVX_LOG_ERROR("CCertPKCS12Base::OpenPKCS12", result);
}

CCertPKCS12OpenSSL::~CCertPKCS12OpenSSL() { PKCS12_free(m_pPKCS12); }

// Any object already in pkcs12 is released first, so the caller's pointer must be null or valid.
// On failure it stays null.
long CCertPKCS12OpenSSL::Create(CCertPKCS12Base*& pkcs12, const std::vector<unsigned char>& der,
                                const std::string& password)
{
    if (pkcs12 != nullptr) {
        pkcs12->Release();
        pkcs12 = nullptr;
    }
    long rc = 0;
    auto* made = new (std::nothrow) CCertPKCS12OpenSSL(rc, der, password);
    if (made == nullptr)
        rc = CERTPKCS12_ERROR_MEMALLOC_FAILED;
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS12OpenSSL", rc);
        if (made != nullptr)
            made->Release();
        return rc;
    }
    pkcs12 = made;
    return 0;
}

// The object destroys itself, so it must live on the heap and not be touched afterwards.
void CCertPKCS12OpenSSL::Release() { delete this; }

long CCertPKCS12OpenSSL::OpenPKCS12(const std::string& password, const std::vector<unsigned char>& der)
{
    if (der.empty()) {
        HVX_LOG_DEBUG('E', "PKCS12 is empty");
        return CERTPKCS12_ERROR_BAD_PARAMETER;
    }
    // The BIO reads der in place without copying it, which is enough because parsing finishes
    // before this method returns.
    BioPtr reader(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    if (!reader) {
        HVX_LOG_DEBUG('E', "BIO is NULL");
        return CERTPKCS12_ERROR_NULL_POINTER;
    }
    PKCS12* opened = d2i_PKCS12_bio(reader.get(), nullptr);
    if (opened == nullptr)
        return OpensslFailure("d2i_PKCS12_bio");
    // The old file is freed only once the new one has parsed, so malformed input leaves the
    // earlier file and its password in place.
    PKCS12_free(m_pPKCS12);
    m_pPKCS12 = opened;
    const long rc = SetPassword(password);
    if (rc != 0)
        HVX_LOG_ERROR("CCertPKCS12Base::SetPassword", rc);
    return rc;
}

long CCertPKCS12OpenSSL::GetPKCS12Der(std::vector<unsigned char>& der)
{
    der.clear();
    if (m_pPKCS12 == nullptr) {
        HVX_LOG_DEBUG('E', "PKCS12 is NULL");
        return CERTPKCS12_ERROR_NOT_INITIALIZED;
    }
    // The first call measures and the second writes; a differing length counts as failure and der
    // is returned empty.
    const int length = i2d_PKCS12(m_pPKCS12, nullptr);
    if (length <= 0)
        return OpensslFailure("i2d_PKCS12");
    der.resize(static_cast<size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_PKCS12(m_pPKCS12, &cursor) != length) {
        der.clear();
        return OpensslFailure("i2d_PKCS12 copy failed:");
    }
    return 0;
}

// Tests the stored password against the file's MAC. False does not prove the password right: it is
// also returned without an open file, without a MAC or when the password cannot be fetched.
bool CCertPKCS12OpenSSL::IsPasswordRejected()
{
    if (m_pPKCS12 == nullptr || PKCS12_mac_present(m_pPKCS12) != 1)
        return false;
    SecureString<std::string> password;
    if (GetPassword(password) != 0)
        return false;
    const std::string& text = password;
    // An empty password may have been applied as none at all, as the parser tries both.
    const bool rejected = text.empty() ? PKCS12_verify_mac(m_pPKCS12, nullptr, 0) != 1 &&
                                             PKCS12_verify_mac(m_pPKCS12, "", 0) != 1
                                       : PKCS12_verify_mac(m_pPKCS12, text.c_str(), -1) != 1;
    // A failed check may leave entries in OpenSSL's error queue, which would otherwise turn up in
    // the message of a later, unrelated failure.
    ERR_clear_error();
    return rejected;
}

long CCertPKCS12OpenSSL::GetPKCS12Cracked(std::vector<unsigned char>& certificate,
                                          std::vector<unsigned char>& privateKey,
                                          std::list<std::vector<unsigned char>>& caCertificates,
                                          std::list<std::vector<unsigned char>>& rootCertificates)
{
    certificate.clear();
    // The old key is overwritten before clear, because clear only resets the size and leaves the
    // bytes in memory.
    CWipedBuffer::Wipe(privateKey.data(), privateKey.size());
    privateKey.clear();
    caCertificates.clear();
    rootCertificates.clear();
    if (m_pPKCS12 == nullptr) {
        HVX_LOG_DEBUG('E', "PKCS12 is NULL");
        return CERTPKCS12_ERROR_NOT_INITIALIZED;
    }
    SecureString<std::string> password;
    long rc = GetPassword(password);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS12Base::GetPassword", rc);
        return rc;
    }
    EVP_PKEY* keyObject = nullptr;
    X509* certificateObject = nullptr;
    STACK_OF(X509)* others = nullptr;
    const int parsed = PKCS12_parse(m_pPKCS12, password.c_str(), &keyObject, &certificateObject, &others);
    // The results are put under owners before the check, so whatever the parser returned is freed
    // on each path out.
    EvpPkeyPtr key(keyObject);
    X509Ptr leaf(certificateObject);
    X509StackPtr stack(others);
    // A file without a key or without its certificate is no identity either.
    if (parsed != 1 || !key || !leaf)
        return OpensslFailure("PKCS12_parse");

    const int keyLength = i2d_PrivateKey(key.get(), nullptr);
    if (keyLength <= 0) {
        HVX_LOG_DEBUG('E', "i2d_PrivateKey returned %d: %s", keyLength,
                      COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTPKCS12_ERROR_OPENSSL_LIB;
    }
    // From here privateKey holds clear key material, and a later failure does not remove it. The
    // caller wipes it whatever the result, as StripRoot does.
    privateKey.resize(static_cast<size_t>(keyLength));
    unsigned char* cursor = privateKey.data();
    if (i2d_PrivateKey(key.get(), &cursor) != keyLength) {
        CWipedBuffer::Wipe(privateKey.data(), privateKey.size());
        privateKey.clear();
        return OpensslFailure("i2d_PrivateKey copy failed:");
    }

    rc = CertificateDer(leaf.get(), certificate);
    if (rc != 0)
        return rc;
    // With no extra certificates the stack may be null; sk_X509_num then gives -1 and the loop
    // does not run.
    for (int i = 0; i < sk_X509_num(stack.get()); ++i) {
        std::vector<unsigned char> der;
        rc = CertificateDer(sk_X509_value(stack.get(), i), der);
        if (rc != 0)
            return rc;
        bool isRoot = false;
        // A certificate that cannot be classified ends the split, and those sorted before it stay
        // in their lists.
        rc = IsRootCert(der, isRoot);
        if (rc != 0) {
            HVX_LOG_ERROR("CCertPKCS12Base::IsRootCert", rc);
            return rc;
        }
        (isRoot ? rootCertificates : caCertificates).push_back(std::move(der));
    }
    return 0;
}

long CCertPKCS12OpenSSL::OpenPKCS12(const std::string& password, const std::vector<unsigned char>& certificate,
                                    const std::vector<unsigned char>& privateKey,
                                    const std::list<std::vector<unsigned char>>& caCertificates,
                                    const std::list<std::vector<unsigned char>>& rootCertificates)
{
    // The old file goes before the parts are checked, so a failure before the new file is complete
    // leaves none open and GetPKCS12Der then reports not initialized.
    PKCS12_free(m_pPKCS12);
    m_pPKCS12 = nullptr;
    if (certificate.empty()) {
        HVX_LOG_DEBUG('E', "Leaf cert DER is empty");
        return CERTPKCS12_ERROR_BAD_PARAMETER;
    }
    if (privateKey.empty()) {
        HVX_LOG_DEBUG('E', "Leaf cert private key DER is empty");
        return CERTPKCS12_ERROR_BAD_PARAMETER;
    }
    const unsigned char* keyCursor = privateKey.data();
    // d2i_AutoPrivateKey works out the key type from the DER itself, so no type has to be stored
    // beside the key bytes that GetPKCS12Cracked produced.
    EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &keyCursor, static_cast<long>(privateKey.size())));
    if (!key) {
        HVX_LOG_DEBUG('E', "Private key is NULL");
        return CERTPKCS12_ERROR_NULL_POINTER;
    }
    const unsigned char* certificateCursor = certificate.data();
    X509Ptr leaf(d2i_X509(nullptr, &certificateCursor, static_cast<long>(certificate.size())));
    if (!leaf) {
        HVX_LOG_DEBUG('E', "Leaf cert is NULL");
        return CERTPKCS12_ERROR_NULL_POINTER;
    }
    STACK_OF(X509)* created = nullptr;
    long rc = COpenSSLCertUtils::CreateX509Stack(created);
    // Takes ownership before rc is checked, so the stack is freed on the error paths too.
    X509StackPtr stack(created);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::CreateX509Stack", rc);
        return rc;
    }
    // CA certificates are added before roots. An empty list adds nothing, which is how StripRoot
    // leaves the roots out.
    for (const auto* list : {&caCertificates, &rootCertificates}) {
        rc = COpenSSLCertUtils::AddToX509Stack(*list, stack.get());
        if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertUtils::GetX509Stack", rc);
            return rc;
        }
    }
    // Iteration count 0 selects the library's default, and the MAC count of -1 makes PKCS12_create
    // leave the MAC out, so that the next step adds it with an explicitly chosen digest. The call
    // also fails when the key does not match the leaf.
    m_pPKCS12 = PKCS12_create(password.c_str(), nullptr, key.get(), leaf.get(), stack.get(), kBagCipherNid,
                              kBagCipherNid, 0, -1, 0);
    if (m_pPKCS12 == nullptr)
        return OpensslFailure("PKCS12_create");
    // A null salt lets OpenSSL generate one, and -1 means the password is null-terminated. Without
    // this step the file would carry no MAC and IsPasswordRejected could not detect a wrong
    // password.
    if (PKCS12_set_mac(m_pPKCS12, password.c_str(), -1, nullptr, 0, 1, EVP_sha1()) != 1) {
        PKCS12_free(m_pPKCS12);
        m_pPKCS12 = nullptr;
        return OpensslFailure("PKCS12_set_mac failed:");
    }
    // Stores the password the file was just built with, so a later split decrypts with the
    // matching one.
    rc = SetPassword(password);
    if (rc != 0)
        HVX_LOG_ERROR("CCertPKCS12Base::SetPassword", rc);
    return rc;
}

// Deletes whatever certificate already points to, so callers must pass null or an object they own.
// It is null after a failure.
long CCertPKCS12OpenSSL::CreateCertificate(CCertificate*& certificate) const
{
    ReleaseCertificate(certificate);
    long rc = 0;
    auto* made = new (std::nothrow) COpenSSLCertificate(rc);
    if (made == nullptr)
        rc = CERTPKCS12_ERROR_MEMALLOC_FAILED;
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate", rc);
        delete made;
        return rc;
    }
    certificate = made;
    return 0;
}

// Deleting null is harmless, and the reset pointer makes a repeated release harmless too.
long CCertPKCS12OpenSSL::ReleaseCertificate(CCertificate*& certificate) const
{
    delete certificate;
    certificate = nullptr;
    return 0;
}

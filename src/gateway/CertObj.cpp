/*
 * Wraps one client certificate, found by thumbprint, lent by a caller or imported from PKCS #12,
 * and answers questions about it through CCertificate. Lookup, import and chain export go through
 * a CCertHelper that is built on first need and kept for the object's life. Without a certificate
 * the methods fall back to fixed answers or error codes. The constructors report through
 * m_lastResult, which some later calls overwrite, so read it straight after the call it belongs
 * to.
 */
#include "gateway/CertObj.h"

#include <ctime>
#include <sstream>

#include "config/PreferenceMgr.h"
#include "crypto/CCertHelper.h"
#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CAppLogCustomConfig.h"
#include "foundation/lBase64.h"
#include "gateway/ApiCert.h"
#include "ipc/CCertificateInfoTlv.h"
#include "http/CTransportCurlStatic.h"

namespace {

constexpr unsigned int kAllStores = 0xFFFFFFFFu;
constexpr long kSecondsPerDay = 86400;

// The properties of certificate, released again when it goes.
class Properties {
public:
    // certificate must outlive this object, since the destructor hands the block back to it. A
    // zero code with a null block becomes an error, so Result() == 0 guarantees that operator->
    // has a target.
    explicit Properties(CCertificate& certificate) : m_certificate(certificate)
    {
        m_result = certificate.GetProperties(m_properties);
        if (m_result == 0 && m_properties == nullptr)
            m_result = CERTIFICATE_ERROR_NULL_POINTER;
    }
    ~Properties()
    {
        // Tests the pointer and not m_result, so a block handed out alongside an error code is
        // still released.
        if (m_properties != nullptr)
            m_certificate.FreeProperties(m_properties);
    }
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;

    long Result() const { return m_result; }
    const CERT_PROPERTIES* operator->() const { return m_properties; }

private:
    CCertificate& m_certificate;
    CERT_PROPERTIES* m_properties = nullptr;
    long m_result;
};

uint64_t Now() { return static_cast<uint64_t>(std::time(nullptr)); }

} // namespace

// Any kind but the client one leaves the object without a certificate and m_lastResult at 0, so a
// zero code alone does not prove that one is held.
CertObj::CertObj(std::string thumbprint, CertType type, bool flag) : m_certType(type), m_flag(flag)
{
    if (m_certType != CERT_OBJ_TYPE_CLIENT)
        return;
    CCertHelper* helper = getCertHelperInstance();
    if (helper == nullptr)
        return;
    CCertificate* found = nullptr;
    const long rc = helper->OpenClientCertificate(thumbprint, found, kAllStores);
    if (rc != 0 || found == nullptr) {
        delete found;
        m_lastResult = rc != 0 ? rc : CERTSTORE_ERROR_CERT_NOT_FOUND;
        HVX_LOG_RC('E', "CCertHelper::OpenClientCertificate", m_lastResult, "Failed lookup of client certificate.");
        return;
    }
    m_pCertificate = found;
}

// m_borrowed keeps the destructor from deleting certificate, so the caller must keep it alive
// while this object is in use.
CertObj::CertObj(CCertificate* certificate, CertType type, bool flag)
    : m_certType(type), m_flag(flag), m_pCertificate(certificate), m_borrowed(true)
{
}

CertObj::CertObj(unsigned char* data, unsigned int length, std::string& password, std::string& name,
                 unsigned int storeMask)
    : m_certType(CERT_OBJ_TYPE_CLIENT), m_flag(false)
{
    CCertHelper* helper = getCertHelperInstance();
    if (helper == nullptr) {
        HVX_LOG_RC('E', "CertObj::getCertHelperInstance", m_lastResult, "Unable to access Cert Store.");
        return;
    }
    CCertificate* imported = nullptr;
    // Replaces the code getCertHelperInstance left in m_lastResult: a helper that came up with an
    // error is still tried, and the import's own answer counts.
    m_lastResult = helper->ImportPKCS12(length, data, password, name, imported, storeMask);
    if (m_lastResult != 0) {
        delete imported;
        HVX_LOG_ERROR("CCertHelper::ImportPKCS12", m_lastResult);
        return;
    }
    m_pCertificate = imported;
}

CertObj::~CertObj()
{
    delete m_pCertHelper;
    if (!m_borrowed)
        delete m_pCertificate;
    SecureString<std::string>::Reset(m_thumbprint);
}

// Only the call that builds the helper writes m_lastResult. A failed start still yields a non-null
// helper, so the pointer is no proof of success. An empty login name is logged and passed on as it
// is.
CCertHelper* CertObj::getCertHelperInstance()
{
    if (m_pCertHelper != nullptr)
        return m_pCertHelper;
    std::string loginName = CTransportCurlStatic::getUserName();
    if (loginName.empty())
        HVX_LOG_DEBUG('E', "failed to get login name");

    long rc = 0;
    // Kept even when it failed to come up, so its code is asked only once.
    m_pCertHelper = new CCertHelper(rc, ApiCert::GetStoresInUse(), loginName);
    m_lastResult = rc;
    if (rc != 0)
        HVX_LOG_ERROR("CCertHelper::CCertHelper", rc);
    return m_pCertHelper;
}

// Computes the SHA-1 text once and serves the cached copy afterwards. A failure empties the cache,
// so the caller gets an empty string and the next call tries again. The reference must not outlive
// this object.
const std::string& CertObj::getCertThumbprint()
{
    if (!m_thumbprint.empty() || m_pCertificate == nullptr)
        return m_thumbprint;
    const long rc = m_pCertificate->GetFingerprint(m_thumbprint, HASH_ALG_SHA1);
    if (rc != 0) {
        SecureString<std::string>::Reset(m_thumbprint);
        m_lastResult = rc;
        HVX_LOG_ERROR("CCertificate::GetFingerprint", rc);
    }
    return m_thumbprint;
}

// Has a side effect: unless the preference says otherwise, it clears the PIN on the certificate. A
// certificate in its last day passes, because getDaysUntilExpired then gives 0 and only -1 is
// refused; unreadable properties give -1 too. The start date is not checked here but in
// getCertificateError.
bool CertObj::isCertificateValid()
{
    if (m_pCertificate == nullptr)
        return false;
    if (getDaysUntilExpired() == -1) {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CERTIFICATE, 3, "Certificate is expired. Details: %s",
                        toString().c_str());
        return false;
    }
    // The smart-card PIN is not remembered unless the user asked for it.
    std::string clear = "true";
    {
        CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
        if (preferences.get() == nullptr) {
            HVX_LOG_ERROR("PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE);
        } else {
            const long rc = preferences->getPreferenceValue(PREF_CLEAR_SMARTCARD_PIN, clear);
            if (rc != 0) {
                HVX_LOG_RC('W', "PreferenceMgr::getPreferenceValue", rc, "ClearSmartcardPin");
                // The failed call may have written to clear, so the default is put back and the
                // PIN is dropped.
                clear = "true";
            }
        }
    }
    if (clear == "true") {
        const long rc = m_pCertificate->SetPassword(nullptr);
        if (rc != 0)
            HVX_LOG_ERROR("CCertificate::SetPassword", rc);
    }
    return true;
}

long CertObj::getDaysUntilExpired()
{
    if (m_pCertificate == nullptr)
        return -1;
    Properties properties(*m_pCertificate);
    if (properties.Result() != 0) {
        m_lastResult = properties.Result();
        HVX_LOG_RC('W', "CCertificate::GetProperties", m_lastResult, nullptr);
        return -1;
    }
    const uint64_t now = Now();
    // Must come before the subtraction: now is unsigned, so a past notAfter would wrap to a huge
    // number of days.
    if (now >= properties->notAfter)
        return -1;
    // Whole days, rounded down: 90000 seconds left give 1, and 86399 give 0, which still means not
    // expired.
    return static_cast<long>((properties->notAfter - now) / kSecondsPerDay);
}

std::string CertObj::toString()
{
    if (m_pCertificate == nullptr)
        return std::string();
    Properties properties(*m_pCertificate);
    if (properties.Result() != 0)
        return "Failed getting properties";
    return "Subject Name: " + properties->subject + "\nIssuer Name : " + properties->issuer +
           "\nStore : " + m_pCertificate->GetStoreTypeText();
}

// Gives 400 without a certificate or readable properties, 403 before the start, 402 after the end
// and 0 otherwise. Both end points count as inside: at now == notAfter this gives 0, while
// getDaysUntilExpired already gives -1.
unsigned int CertObj::getCertificateError()
{
    if (m_pCertificate == nullptr)
        return 400;
    Properties properties(*m_pCertificate);
    if (properties.Result() != 0) {
        HVX_LOG_ERROR("CCertificate::GetProperties", properties.Result());
        return 400;
    }
    const uint64_t now = Now();
    if (now < properties->notBefore)
        return 403;
    if (properties->notAfter < now)
        return 402;
    return 0;
}

long CertObj::isSmartCardCert(bool& fromSmartCard)
{
    // Set first, so the caller has a defined value even without a certificate, a case that returns
    // 0.
    fromSmartCard = false;
    if (m_pCertificate == nullptr)
        return 0;
    const long rc = m_pCertificate->FromSmartcard(fromSmartCard);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificate::FromSmartcard", rc);
    return rc;
}

std::string CertObj::getStoreText() const
{
    return m_pCertificate != nullptr ? m_pCertificate->GetStoreTypeText() : std::string();
}

// pin is taken by value so that this copy can be wiped once m_certPin holds it. Without a
// certificate the PIN is only stored.
void CertObj::setCertPin(std::string pin)
{
    m_certPin = SecureString<std::string>(pin);
    SecureString<std::string>::Reset(pin);
    if (m_pCertificate == nullptr)
        return;
    const long rc = m_pCertificate->SetPassword(m_certPin.c_str());
    if (rc != 0)
        HVX_LOG_ERROR("CCertificate::SetPassword", rc);
}

unsigned int CertObj::GetStoreType() const { return m_pCertificate != nullptr ? m_pCertificate->GetStoreType() : 0; }

// Calls the signer twice: first without a buffer to learn the length, then with signature sized to
// it. If the query answers 72 and the signer then writes 70, signature is cut to 70 bytes. Use
// signature only when 0 is returned, since a failed second call can leave the sized buffer in it.
long CertObj::HashAndSignData(const std::vector<unsigned char>& data, std::vector<unsigned char>& signature,
                              eHashAlg alg)
{
    if (m_pCertificate == nullptr) {
        HVX_LOG_ERROR("CertObj::HashAndSignData", CERTIFICATE_ERROR_NULL_POINTER);
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    const unsigned int dataLength = static_cast<unsigned int>(data.size());
    unsigned int length = 0;
    long rc = m_pCertificate->HashAndSign(data.data(), dataLength, nullptr, length, alg, RSA_PADDING_PKCS1);
    // The size query answers with an insufficient buffer and the length.
    const bool sized = rc == CERTIFICATE_ERROR_INSUFFICIENT_BUFFER;
    if (sized) {
        signature.resize(length);
    } else if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::SignHash", rc);
        return rc;
    } else {
        // With no size to go by, the second call gets no buffer, and even a zero code from it ends
        // in CERTIFICATE_ERROR_SIGN_FAILED below.
        signature.clear();
        length = 0;
    }
    rc = m_pCertificate->HashAndSign(data.data(), dataLength, sized && length != 0 ? signature.data() : nullptr,
                                     length, alg, RSA_PADDING_PKCS1);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::SignHash", rc);
        return rc;
    }
    // Nothing signed is no signature, whatever the signer answered.
    if (length == 0 || length > signature.size()) {
        signature.clear();
        HVX_LOG_RC('E', "CCertificate::SignHash", CERTIFICATE_ERROR_SIGN_FAILED, "no signature made");
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    signature.resize(length);
    return 0;
}

// With withChain, the helper's PKCS #7 is added to info. The order matters: the thumbprint for
// that search is read back from info, so the certificate has to fill it first. After an error info
// may be partly filled.
long CertObj::GetCertificateInfo(CCertificateInfoTlv& info, bool withChain)
{
    if (m_pCertificate == nullptr) {
        HVX_LOG_RC('E', "CertObj::GetCertificateInfo", CERTIFICATE_ERROR_NOT_INITIALIZED, "CCertificate is NULL");
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    }
    long rc = m_pCertificate->GetCertificateInfo(info);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::GetCertificateInfo", rc);
        return rc;
    }
    if (!withChain)
        return 0;
    std::string thumbprint;
    if ((rc = info.GetThumbprint(thumbprint)) != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::GetThumbprint", rc);
        return rc;
    }
    CCertHelper* helper = getCertHelperInstance();
    if (helper == nullptr) {
        HVX_LOG_RC('E', "CertObj::getCertHelperInstance", CERTSTORE_ERROR_NOT_INITIALIZED,
                   "CCertHelper not initialized");
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    }
    std::vector<unsigned char> pkcs7;
    if ((rc = helper->GetCertPKCS7(thumbprint, pkcs7)) != 0) {
        HVX_LOG_ERROR("CCertHelper::GetCertPKCS7", rc);
        return rc;
    }
    if ((rc = info.SetCertPKCS7(pkcs7)) != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetCertPKCS7", rc);
        return rc;
    }
    return 0;
}

// Runs the shorter overload first, because the Base64 step at the end reads back the PKCS #7 which
// that overload stores when withChain is true. The first error ends the work and leaves the fields
// already set in info.
long CertObj::GetCertificateInfo(CCertificateInfoTlv& info, const std::string& store,
                                 const std::string& hashAlgorithm, const std::string& signatureBase64,
                                 bool withChain)
{
    if (m_pCertificate == nullptr) {
        HVX_LOG_RC('E', "CertObj::GetCertificateInfo", CERTIFICATE_ERROR_NOT_INITIALIZED, "CCertificate is NULL");
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    }
    long rc = GetCertificateInfo(info, withChain);
    if (rc != 0) {
        HVX_LOG_ERROR("CertObj::GetCertificateInfo", rc);
        return rc;
    }
    if ((rc = info.SetCertAuthSignatureHashAlg(hashAlgorithm)) != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetCertAuthSignatureHashAlg", rc);
        return rc;
    }
    if ((rc = info.SetCertStoreMultiCertAuth(store)) != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetCertStoreMultiCertAuth", rc);
        return rc;
    }
    if ((rc = info.SetCertAuthSignatureBase64(signatureBase64)) != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetCertAuthSignatureBase64", rc);
        return rc;
    }
    if ((rc = info.SetCertFormat("pkcs7")) != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetCertFormat", rc);
        return rc;
    }
    std::vector<unsigned char> pkcs7;
    if ((rc = info.GetCertPKCS7(pkcs7)) != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::GetCertPKCS7", rc);
        return rc;
    }
    // Built from the iterator range, so zero bytes in the binary PKCS #7 do not end the string
    // early.
    std::istringstream in(std::string(pkcs7.begin(), pkcs7.end()));
    std::ostringstream out;
    lBase64::Encode(in, out, 64);
    if ((rc = info.SetCertBase64(out.str())) != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetCertBase64", rc);
        return rc;
    }
    return 0;
}

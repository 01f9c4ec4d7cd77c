/*
 * Answers questions about one certificate by passing them to an inner OpenSSL view, m_pOSSLCert,
 * which one of the OpenOpenSSLCert overloads has to install first. Until then the forwarding
 * methods return CERTIFICATE_ERROR_NULL_POINTER. Most of them go through HVX_FORWARD, which
 * returns the view's code unchanged and logs failures except the one code named as an expected
 * answer. On top of these forwards the code builds composite results: fingerprint text, an issuer
 * name object, readable detail strings and the description written to an ICertificateInfoTarget.
 * Hashing, store names and list joining are static helpers that need no view.
 */
#include "crypto/CCertificate.h"

#include <new>

#include "crypto/CCertDistName.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/COpenSSLHash.h"
#include "crypto/CSubjectAltName.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CBinHex.h"

// Calls the same operation on the OpenSSL view; a failure other than the
// expected answer quiet is logged in the view's name.
#define HVX_FORWARD(invoked, call, quiet)                          \
    do {                                                           \
        if (m_pOSSLCert == nullptr)                                \
            return CERTIFICATE_ERROR_NULL_POINTER;                 \
        const long forwarded_ = m_pOSSLCert->call;                 \
        if (forwarded_ != 0 && forwarded_ != (quiet))              \
            HVX_LOG_ERROR("COpenSSLCertificate::" invoked, forwarded_); \
        return forwarded_;                                         \
    } while (0)

// The certificate is the sole owner of its view, which is why the class forbids copying: a copied
// pointer would be deleted twice here.
CCertificate::~CCertificate()
{
    m_pinList.clear();
    delete m_pOSSLCert;
    m_pOSSLCert = nullptr;
}

// The bytes are decoded inside the call, through a lambda that openOpenSSLView runs at once, so
// capturing the arguments by reference cannot outlive them.
long CCertificate::OpenOpenSSLCert(unsigned int length, const unsigned char* der)
{
    return openOpenSSLView([&](COpenSSLCertificate& view) { return view.Open(length, der); });
}

// Differs from the DER overload only in the step run on the fresh view: Share takes the existing
// X509 object instead of decoding bytes. Replacement and cleanup are the same for both.
long CCertificate::OpenOpenSSLCert(X509* certificate)
{
    return openOpenSSLView([&](COpenSSLCertificate& view) { return view.Share(certificate); });
}

// Builds a view, runs openOne on it and installs it only when both construction and opening report
// 0. Callers therefore see either a fully opened view or none at all.
long CCertificate::openOpenSSLView(const std::function<long(COpenSSLCertificate&)>& openOne)
{
    // The old view goes first, so a failed reopen leaves the certificate without a view rather
    // than with the previous one. Whatever openOne reads must not be owned by that old view alone.
    delete m_pOSSLCert;
    m_pOSSLCert = nullptr;
    long rc = 0;
    // The constructor reports failure through rc and nothrow new reports it through null, so both
    // have to be checked before the view is used.
    COpenSSLCertificate* view = new (std::nothrow) COpenSSLCertificate(rc);
    if (view == nullptr) {
        HVX_LOG_ERROR("COpenSSLCertificate::COpenSSLCertificate", CERTIFICATE_ERROR_MEMALLOC_FAILED);
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::COpenSSLCertificate", rc);
    } else {
        rc = openOne(*view);
        if (rc != 0)
            HVX_LOG_ERROR("COpenSSLCertificate::Open", rc);
    }
    // Covers a failed constructor and a failed open alike. The view is not yet in m_pOSSLCert, so
    // it has to be deleted here or nobody would own it.
    if (rc != 0) {
        delete view;
        return rc;
    }
    m_pOSSLCert = view;
    return 0;
}

// Asking with a short buffer is the normal way to learn the length, so
// CERTIFICATE_ERROR_INSUFFICIENT_BUFFER is returned without an error in the log. The two
// distinguished-name getters of the same form do likewise.
long CCertificate::GetCertDER(unsigned int& length, unsigned char* buffer)
{
    HVX_FORWARD("GetCertDER", GetCertDER(length, buffer), CERTIFICATE_ERROR_INSUFFICIENT_BUFFER);
}

// The allocating getters have no size question to answer, so they name 0 as the quiet code and
// every failure is logged.
long CCertificate::GetCertDERAlloc(unsigned int& length, unsigned char*& buffer)
{
    HVX_FORWARD("GetCertDERAlloc", GetCertDERAlloc(length, buffer), 0);
}

long CCertificate::GetSubjDistNameDER(unsigned int& length, unsigned char* buffer)
{
    HVX_FORWARD("GetSubjDistNameDER", GetSubjDistNameDER(length, buffer), CERTIFICATE_ERROR_INSUFFICIENT_BUFFER);
}

long CCertificate::GetSubjDistNameDERAlloc(unsigned int& length, unsigned char*& buffer)
{
    HVX_FORWARD("GetSubjDistNameDERAlloc", GetSubjDistNameDERAlloc(length, buffer), 0);
}

long CCertificate::GetIssuerDistNameDER(unsigned int& length, unsigned char* buffer)
{
    HVX_FORWARD("GetIssuerDistNameDER", GetIssuerDistNameDER(length, buffer), CERTIFICATE_ERROR_INSUFFICIENT_BUFFER);
}

long CCertificate::GetIssuerDistNameDERAlloc(unsigned int& length, unsigned char*& buffer)
{
    HVX_FORWARD("GetIssuerDistNameDERAlloc", GetIssuerDistNameDERAlloc(length, buffer), 0);
}

long CCertificate::GetProperties(CERT_PROPERTIES*& properties)
{
    HVX_FORWARD("GetProperties", GetProperties(properties), 0);
}

// Release also runs through the view. Once the view is gone this returns
// CERTIFICATE_ERROR_NULL_POINTER and leaves the record alone, so free a record before reopening or
// destroying the certificate.
long CCertificate::FreeProperties(CERT_PROPERTIES*& properties)
{
    HVX_FORWARD("FreeProperties", FreeProperties(properties), 0);
}

// Written out instead of using HVX_FORWARD because the macro returns at once, while the entry
// still needs its store type replaced after the view has filled it.
long CCertificate::GetEntry(CERT_ENTRY*& entry)
{
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    const long rc = m_pOSSLCert->GetEntry(entry);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::GetEntry", rc);
        return rc;
    }
    // The view is a free-standing certificate; the entry names this one's store.
    if (entry != nullptr)
        entry->storeType = GetStoreType();
    return 0;
}

long CCertificate::GetFingerprint(CERT_HASH& hash, eHashAlg algorithm)
{
    HVX_FORWARD("GetFingerprint", GetFingerprint(hash, algorithm), 0);
}

long CCertificate::GetCertType(eCertType& type)
{
    // Set before the forward so that the caller reads a defined type even when there is no view.
    type = CERT_TYPE_UNKNOWN;
    HVX_FORWARD("GetCertType", GetCertType(type), 0);
}

// Null data or signature is refused before the view is looked at. The view's code is returned
// without logging, so a caller that wants a trace of a failed signature has to write it.
long CCertificate::VerifySignature(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                                   unsigned int signatureLength)
{
    if (data == nullptr || signature == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    return m_pOSSLCert->VerifySignature(data, dataLength, signature, signatureLength);
}

// A certificate that does not match the rule is an ordinary outcome of a selection, so that one
// code stays out of the log. The other three rule checks follow the same pattern, each with its
// own mismatch code.
long CCertificate::VerifyKeyUsage(const char* rule)
{
    if (rule == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    HVX_FORWARD("VerifyKeyUsage", VerifyKeyUsage(rule), CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED);
}

long CCertificate::VerifyExtKeyUsage(const char* rule)
{
    if (rule == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    HVX_FORWARD("VerifyExtKeyUsage", VerifyExtKeyUsage(rule), CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED);
}

long CCertificate::VerifyDistName(const char* rule)
{
    if (rule == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    HVX_FORWARD("VerifyDistName", VerifyDistName(rule), CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED);
}

long CCertificate::VerifyTemplateIdentifier(const char* rule)
{
    if (rule == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    HVX_FORWARD("VerifyTemplateIdentifier", VerifyTemplateIdentifier(rule),
                CERTIFICATE_ERROR_VERIFY_TEMPLATE_IDENTIFIER_FAILED);
}

long CCertificate::VerifySignDate(uint64_t time)
{
    HVX_FORWARD("VerifySignDate", VerifySignDate(time), 0);
}

// Returns the view's answer without logging. Callers have to look at both the return code and
// confirmReasons, as the collective store's FIPS filter does.
long CCertificate::IsFIPSCompliant(unsigned int& confirmReasons)
{
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    return m_pOSSLCert->IsFIPSCompliant(confirmReasons);
}

long CCertificate::GetEKUFromCert(std::list<std::string>& usages)
{
    // Cleared before the null check inside the macro, so old entries never survive a call that
    // finds no view.
    usages.clear();
    HVX_FORWARD("GetEKUFromCert", GetEKUFromCert(usages), 0);
}

long CCertificate::GetKUFromCert(uint64_t& bits)
{
    HVX_FORWARD("GetKUFromCert", GetKUFromCert(bits), 0);
}

long CCertificate::GetClientSignCapabilities(std::string& algorithms, bool& supported)
{
    // Both outputs are reset first, so an early return leaves an empty list and false. Unlike the
    // plain forwards, this method also logs an absent view.
    algorithms.clear();
    supported = false;
    if (m_pOSSLCert == nullptr) {
        HVX_LOG_RC('E', "GetClientSignCapabilities", CERTIFICATE_ERROR_NULL_POINTER, "Unexpected NULL m_pOSSLCert");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    HVX_FORWARD("GetClientSignCapabilities", GetClientSignCapabilities(algorithms, supported), 0);
}

long CCertificate::DetermineFromSmartcard() { return 0; }

// The base answer is false with success. A certificate class that can live on a card has to
// override this, and GetCertificateInfo picks up the override through the virtual call.
long CCertificate::FromSmartcard(bool& fromSmartcard)
{
    fromSmartcard = false;
    return 0;
}

const char* CCertificate::StoreTypeText(unsigned int storeType)
{
    // Matches one exact bit, not a mask: 0x4 gives "Mac Keychain User", but 0x3, two bits
    // together, falls through to "Unknown".
    switch (storeType) {
    case 0x1:
        return "Microsoft User";
    case 0x2:
        return "Microsoft Machine";
    case 0x4:
        return "Mac Keychain User";
    case 0x8:
        return "Firefox";
    case 0x10:
        return "OpenSSL";
    case 0x20:
        return "OpenSSL P12";
    case 0x40:
        return "Microsoft Smartcard User";
    case 0x80:
        return "Microsoft Smartcard Machine";
    case 0x100:
        return "Mac Keychain Smartcard";
    case 0x200:
        return "Mac Keychain Non-Standard";
    case 0x400:
        return "PEM File User";
    case 0x800:
        return "PEM File Machine";
    case 0x1000:
        return "3rd Party";
    case 0x2000:
        return "Mac Keychain System";
    case 0x4000:
        return "Windows Phone";
    default:
        return "Unknown";
    }
}

std::string CCertificate::GetStoreTypeText() const { return StoreTypeText(GetStoreType()); }

// Writes the SHA-1 thumbprint, the store type and the smartcard flag in that order and stops at
// the first failure. The target can then be partly filled, so its content counts only when 0 comes
// back.
long CCertificate::GetCertificateInfo(ICertificateInfoTarget& blob)
{
    std::string thumbprint;
    long rc = GetFingerprint(thumbprint, HASH_ALG_SHA1);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::GetFingerprint", rc);
        return rc;
    }
    rc = blob.SetThumbprint(thumbprint);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetThumbprint", rc);
        return rc;
    }
    rc = blob.SetCertStore(GetStoreType());
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::SetCertStore", rc);
        return rc;
    }
    bool fromSmartcard = false;
    rc = FromSmartcard(fromSmartcard);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::FromSmartcard", rc);
        return rc;
    }
    rc = blob.SetFromSmartcard(fromSmartcard);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificateInfoTlv::SetFromSmartcard", rc);
    return rc;
}

std::string CCertificate::ToString(unsigned int flags)
{
    std::string text;
    for (const std::string& item : GetDetailStrings(flags)) {
        // The separator is written before each item but the first, so two items give "a, b" and an
        // empty list gives an empty text.
        if (!text.empty())
            text += ", ";
        text += item;
    }
    return text;
}

// Items appear in the order of the code below, not of the flag values. CERT_DETAIL_STORE is the
// highest flag, yet with flags 0x801 the store comes first and the subject second.
std::list<std::string> CCertificate::GetDetailStrings(unsigned int flags)
{
    std::list<std::string> items;
    if (flags & CERT_DETAIL_STORE)
        items.push_back("Store: " + GetStoreTypeText());

    CERT_PROPERTIES* properties = nullptr;
    const long rc = GetProperties(properties);
    // Reading can fail and still hand out a record, which must be released here. The store item
    // added earlier needs no properties, so it is returned even then.
    if (rc != 0 || properties == nullptr) {
        if (properties != nullptr)
            FreeProperties(properties);
        return items;
    }
    // Empty values are dropped, so a certificate without an e-mail address gets no bare "Email: "
    // item.
    const auto add = [&items](const char* label, const std::string& value) {
        if (!value.empty())
            items.push_back(label + value);
    };
    const auto addEach = [&add](const char* label, const std::list<std::string>& values) {
        for (const std::string& value : values)
            add(label, value);
    };
    if (flags & CERT_DETAIL_SUBJECT)
        add("Subject: ", properties->subject);
    if (flags & CERT_DETAIL_SUBJECT_FIELDS) {
        add("Common Name: ", properties->commonName);
        add("Email: ", properties->email);
        add("Domain: ", properties->domain);
        add("Dept: ", properties->department);
        add("Company: ", properties->company);
        add("State/Province: ", properties->stateOrProvince);
        add("Country: ", properties->country);
        add("IPAddr: ", properties->ipAddress);
    }
    if (flags & CERT_DETAIL_ISSUER)
        add("Issuer: ", properties->issuer);
    if (flags & CERT_DETAIL_VALIDITY) {
        add("Not Valid Before: ", properties->notBeforeText);
        add("Not Valid After: ", properties->notAfterText);
    }
    if (flags & CERT_DETAIL_SERIAL)
        add("Serial: ", properties->serialNumber);
    // SHA-1 stands before MD5 although its flag is the higher one.
    if (flags & CERT_DETAIL_SHA1)
        add("SHA1 Fingerprint: ", properties->sha1Fingerprint);
    if (flags & CERT_DETAIL_MD5)
        add("MD5 Fingerprint: ", properties->md5Fingerprint);
    if (flags & CERT_DETAIL_DNS_NAMES)
        addEach("DNS Name: ", properties->dnsNames);
    if (flags & CERT_DETAIL_IP_ADDRESSES)
        addEach("IP Address: ", properties->ipAddresses);
    if (flags & CERT_DETAIL_EMAIL_ADDRESSES)
        addEach("Email: ", properties->emailAddresses);
    if (flags & CERT_DETAIL_CDP)
        addEach("CDP: ", properties->crlDistributionPoints);
    FreeProperties(properties);
    return items;
}

// Turns the binary digest of the other overload into text. Text is cleared first and set only at
// the end, so a failure leaves it empty.
long CCertificate::GetFingerprint(std::string& text, eHashAlg algorithm)
{
    text.clear();
    CERT_HASH hash{};
    long rc = GetFingerprint(hash, algorithm);
    if (rc != 0)
        return rc;
    // Two digits per byte plus the terminator: the 64-byte array needs 129 characters, while a
    // 20-byte SHA-1 digest fills 40 of them.
    char hex[2 * sizeof(hash.bytes) + 1];
    unsigned size = sizeof(hex);
    rc = CBinHex::bin2hex(hash.bytes, hash.length, hex, size);
    if (rc != 0) {
        HVX_LOG_ERROR("CBinHex::bin2hex", rc);
        return rc;
    }
    text = hex;
    return 0;
}

// Fetches the issuer's DER and builds a name object from it. The output stays null on each failure
// path, so the caller deletes only what a successful call returned.
long CCertificate::GetIssuerDistName(CCertDistName*& name)
{
    name = nullptr;
    unsigned int length = 0;
    unsigned char* der = nullptr;
    long rc = GetIssuerDistNameDERAlloc(length, der);
    if (rc != 0)
        return rc;
    CCertDistName* made = new (std::nothrow) CCertDistName(rc, der, length);
    // Released before either check below, so the temporary DER is freed whether or not the name
    // could be built.
    delete[] der;
    if (made == nullptr) {
        HVX_LOG_ERROR("CCertDistName::CCertDistName", CERTIFICATE_ERROR_MEMALLOC_FAILED);
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("CCertDistName::CCertDistName", rc);
        delete made;
        return rc;
    }
    name = made;
    return 0;
}

// Hashes one buffer in a single pass. Unknown algorithms are refused before a hash object exists,
// and digestLength has to hold the buffer's capacity on entry.
long CCertificate::hashData(const unsigned char* data, unsigned int length, eHashAlg algorithm, unsigned char* digest,
                            unsigned int& digestLength)
{
    if (data == nullptr || digest == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const char* name = nullptr;
    switch (algorithm) {
    case HASH_ALG_MD5:
        name = "md5";
        break;
    case HASH_ALG_SHA1:
        name = "sha1";
        break;
    case HASH_ALG_SHA256:
        name = "sha256";
        break;
    case HASH_ALG_SHA384:
        name = "sha384";
        break;
    case HASH_ALG_SHA512:
        name = "sha512";
        break;
    default:
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    long rc = 0;
    COpenSSLHash hash(rc, name);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLHash", rc);
        return rc;
    }
    rc = hash.Update(const_cast<unsigned char*>(data), length);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLHash::Update", rc);
        return rc;
    }
    rc = hash.GetHash(digest, digestLength);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLHash::GetHash", rc);
    return rc;
}

void CCertificate::SetCertificatePinList(const std::list<std::string>& pins) { m_pinList = pins; }

// Joins names with colons and adds none before the first: "a" and then "b" give "a:b". Duplicates
// are not filtered.
void CCertificate::AddSigalgToList(const std::string& algorithm, std::string& list)
{
    if (!list.empty())
        list += ":";
    list += algorithm;
}

// False also covers a null argument or a certificate whose view is absent, so it does not prove
// that two certificates differ.
bool CCertificate::IsX509Same(const CCertificate* other) const
{
    if (other == nullptr || m_pOSSLCert == nullptr || other->m_pOSSLCert == nullptr) {
        HVX_LOG_DEBUG('E', "Invalid parameter");
        return false;
    }
    return COpenSSLCertUtils::CompareX509(m_pOSSLCert, other->m_pOSSLCert) == 0;
}

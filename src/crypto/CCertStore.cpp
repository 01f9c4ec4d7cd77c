/*
 * Picks client certificates out of whatever a concrete store enumerates, and turns the reason bits
 * of a server verification into texts, log lines and result codes. Selection runs in
 * GetCertificates: Enumerate fills a work list, the entry's rules and the issuer list judge the
 * candidates, and accepted ones move to the caller's list while the rest are deleted. The openers
 * by entry and by fingerprint start from the same enumeration and hand out a single object.
 * Ownership follows the lists: a certificate has to leave a list before FreeCertList runs on it,
 * or it is destroyed with the others.
 */
#include "crypto/CCertStore.h"

#include <cstring>
#include <iterator>

#include "crypto/CCertDistName.h"
#include "crypto/CCertNameList.h"
#include "crypto/CTranslateFromMap.h"
#include "foundation/CBinHex.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/UITranslator.h"
#include "platform/SecCertificate.h"

// Filled during dynamic initialisation, so a static initialiser in another source file may run
// before it and must not ask for reason texts.
const std::map<unsigned int, std::string> CCertStore::sm_certErrorStringMap = CCertStore::createCertErrorStringMap();

namespace {
// The detail items a selection record shows of a certificate.
constexpr unsigned int kSelectionDetails = 0x9DF;

// What a rule check decided about a candidate certificate.
enum class Verdict { Match, Demoted, Rejected };

std::string Details(CCertificate* certificate) { return certificate->ToString(kSelectionDetails); }

// A key-usage or extended-key-usage rule: a missing extension only demotes a
// certificate unless the entry asks for certificates that carry it.
Verdict UsageVerdict(CCertificate* certificate, long rc, bool extended, bool matchOnlyWithExtension)
{
    // The two usage checks report a missing extension with different codes, so the caller's
    // extended flag has to match the check that produced rc; otherwise a missing extension would
    // count as a failed rule.
    const long notFound =
        extended ? CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_NOT_FOUND : CERTIFICATE_ERROR_VERIFY_KEYUSAGE_NOT_FOUND;
    if (rc == 0)
        return Verdict::Match;
    // The extension is there but does not satisfy the rule, or the check itself failed. Either way
    // the certificate is out, whatever matchOnlyWithExtension says.
    if (rc != notFound) {
        HVX_LOG_DEBUG('I',
                      extended ? "Ignoring client certificate because it does not contain the required EKU extension. "
                                 "Certificate details:\n%s"
                               : "Ignoring client certificate because it does not contain the required KU extension. "
                                 "Certificate details:\n%s",
                      Details(certificate).c_str());
        return Verdict::Rejected;
    }
    if (matchOnlyWithExtension) {
        HVX_LOG_DEBUG('I',
                      extended ? "Ignoring client certificate because it does not have EKU extension. Certificate "
                                 "details:\n%s"
                               : "Ignoring client certificate because it does not have KU extension. Certificate "
                                 "details:\n %s",
                      Details(certificate).c_str());
        return Verdict::Rejected;
    }
    // The extension is absent and the entry tolerates that: the certificate stays eligible, but
    // GetCertificates queues it behind the full matches.
    return Verdict::Demoted;
}

// A distinguished-name or template rule: a match or a rejection, both logged.
Verdict CriteriaVerdict(CCertificate* certificate, long rc, const char* rule)
{
    if (rc != 0) {
        HVX_LOG_DEBUG('I', "Certificate does not match criteria: %s\n\nCertificate details:\n%s", rule,
                      Details(certificate).c_str());
        return Verdict::Rejected;
    }
    HVX_LOG_DEBUG('I', "Certificate matches criteria: %s\n\nCertificate details:\n%s", rule,
                  Details(certificate).c_str());
    return Verdict::Match;
}

// The entry's rules on one certificate; last receives the code of the last
// check made.
Verdict CheckEntryRules(CCertificate* certificate, const CERT_ENTRY& entry, long& last)
{
    // Rules run in a fixed order and the first rejection ends the check, so last then holds the
    // code of the rule that rejected. An empty rule text skips its check and leaves last as it
    // was.
    bool demoted = false;
    if (entry.keyUsageRule[0] != '\0') {
        last = certificate->VerifyKeyUsage(entry.keyUsageRule);
        const Verdict verdict = UsageVerdict(certificate, last, false, entry.matchOnlyCertsWithKU);
        if (verdict == Verdict::Rejected)
            return verdict;
        // Demotion sticks: a certificate without key usage that passes every later rule still ends
        // as Demoted. The distinguished-name and template rules below can reject but not demote.
        demoted |= verdict == Verdict::Demoted;
    }
    if (entry.extKeyUsageRule[0] != '\0') {
        last = certificate->VerifyExtKeyUsage(entry.extKeyUsageRule);
        const Verdict verdict = UsageVerdict(certificate, last, true, entry.matchOnlyCertsWithEKU);
        if (verdict == Verdict::Rejected)
            return verdict;
        demoted |= verdict == Verdict::Demoted;
    }
    if (entry.distNameRule[0] != '\0') {
        last = certificate->VerifyDistName(entry.distNameRule);
        if (CriteriaVerdict(certificate, last, entry.distNameRule) == Verdict::Rejected)
            return Verdict::Rejected;
    }
    if (entry.templateRule[0] != '\0') {
        last = certificate->VerifyTemplateIdentifier(entry.templateRule);
        if (CriteriaVerdict(certificate, last, entry.templateRule) == Verdict::Rejected)
            return Verdict::Rejected;
    }
    return demoted ? Verdict::Demoted : Verdict::Match;
}
} // namespace

long CCertStore::OpenCertificate(X509* certificate, CCertificate*& opened)
{
    // Re-encodes the decoded certificate and forwards to the virtual DER overload of the concrete
    // store. The buffer is a local vector, so an implementation must not keep the pointer past the
    // call.
    opened = nullptr;
    const std::vector<unsigned char> der = HvxSecDerOf(certificate);
    if (der.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    return OpenCertificate(static_cast<unsigned int>(der.size()), der.data(), opened);
}

long CCertStore::VerifyServerCertificate(X509* certificate, eCertContextID context, const char* serverName,
                                         unsigned int& confirmReasons, eCertVerifyRevocationType revocation,
                                         bool gatherReasons)
{
    // Same detour over DER as in OpenCertificate. When no encoding can be had, confirmReasons
    // stays untouched, so the caller has to look at the return code and not only at the reason
    // bits.
    const std::vector<unsigned char> der = HvxSecDerOf(certificate);
    if (der.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    return VerifyServerCertificate(static_cast<unsigned int>(der.size()), der.data(), context, serverName,
                                   confirmReasons, revocation, gatherReasons);
}

long CCertStore::GetSystemCertRevocationFlag(bool& checkRevocation)
{
    // Default for stores that do not override it: the call succeeds and reports the revocation
    // check as off.
    checkRevocation = false;
    return 0;
}

// ---- Selecting and opening client certificates ----

long CCertStore::GetCertificates(CERT_ENTRY* entry, CCertNameList* issuers, std::list<CCertificate*>& certificates)
{
    // With only issuers given, the entry rules are skipped and every candidate starts as a full
    // match; with only an entry, the chain is not built at all.
    if (entry == nullptr && issuers == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    std::list<CCertificate*> work;
    long rc = Enumerate(CERT_TYPE_CLIENT, work);
    if (rc != 0) {
        HVX_LOG_ERROR("Enumerate", rc);
        FreeCertList(work);
        return rc;
    }

    bool chosen = false;
    long last = 0;
    for (auto it = work.begin(); it != work.end();) {
        CCertificate* certificate = *it;
        // A null element ends the search instead of being skipped. Certificates accepted before it
        // remain in the caller's list, and the result is then still 0.
        if (certificate == nullptr) {
            last = CERTSTORE_ERROR_NULL_POINTER;
            break;
        }
        // Reset for each candidate, so when nothing is chosen the returned code describes the last
        // candidate examined, not the first one that failed.
        last = 0;
        Verdict verdict = Verdict::Match;
        if (entry != nullptr) {
            // The candidate's own entry is a fresh object that this loop must delete on both the
            // failing and the normal path; starting from null keeps the delete valid when GetEntry
            // sets nothing.
            CERT_ENTRY* own = nullptr;
            rc = certificate->GetEntry(own);
            if (rc != 0 || own == nullptr) {
                if (rc != 0)
                    HVX_LOG_ERROR("CCertificate::GetEntry", rc);
                last = rc != 0 ? rc : CERTSTORE_ERROR_NULL_POINTER;
                delete own;
                break;
            }
            verdict = CheckEntryRules(certificate, *entry, last);
            // The rules judge extensions and names, while this compares the hash, common name and
            // subject given in the entry. A refusal here does not change last, which may therefore
            // still be 0.
            if (verdict != Verdict::Rejected && !compareCertEntry(*entry, *own))
                verdict = Verdict::Rejected;
            delete own;
        }
        if (verdict != Verdict::Rejected && issuers != nullptr) {
            // Only a chain that certainly holds none of the issuers rejects.
            rc = certFromIssuerList(certificate, issuers);
            // Any other failure, such as a chain that could not be built, keeps the candidate with
            // the verdict it already had.
            if (rc == CERTSTORE_ERROR_CERT_NOT_FOUND) {
                last = rc;
                verdict = Verdict::Rejected;
            }
        }
        if (verdict == Verdict::Rejected) {
            ++it;
            continue;
        }
        chosen = true;
        // The pointer leaves work before it joins the caller's list, so the FreeCertList below
        // does not delete it. erase also yields the next position, which is why this path does not
        // advance the iterator itself. Example: A and C match fully, B and D are demoted,
        // enumerated A, B, C, D; the result is C, A, B, D.
        it = work.erase(it);
        if (verdict == Verdict::Match)
            certificates.push_front(certificate);
        else
            certificates.push_back(certificate);
    }
    FreeCertList(work);
    // 0 does not promise a certificate: an empty store, or a last candidate refused only by
    // compareCertEntry, also ends with last at 0. Callers have to check the list as well.
    return chosen ? 0 : last;
}

long CCertStore::OpenCertificate(CERT_ENTRY* entry, CCertificate*& certificate)
{
    // Takes the front of the ordered selection: a full match if there is one, otherwise the first
    // demoted certificate. A null entry fails, because no issuers are passed either.
    certificate = nullptr;
    std::list<CCertificate*> found;
    const long rc = GetCertificates(entry, nullptr, found);
    if (rc != 0) {
        HVX_LOG_ERROR("GetCertifcates", rc);
        FreeCertList(found);
        return rc;
    }
    // GetCertificates can succeed with nothing selected, so front() must not be reached without
    // this check.
    if (found.empty())
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    // Popping the chosen certificate hands it to the caller; the remaining candidates are deleted.
    certificate = found.front();
    found.pop_front();
    FreeCertList(found);
    return 0;
}

long CCertStore::OpenCertificate(CERT_HASH* hash, CCertificate*& certificate)
{
    certificate = nullptr;
    if (hash == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    std::list<CCertificate*> all;
    const long rc = Enumerate(CERT_TYPE_CLIENT, all);
    if (rc != 0) {
        HVX_LOG_ERROR("Enumerate", rc);
        FreeCertList(all);
        return rc;
    }
    // Computes each certificate's fingerprint with the algorithm of the wanted hash until one is
    // equal. A null element or a failed fingerprint ends the search, and the caller then gets the
    // not-found code rather than the underlying error.
    for (auto it = all.begin(); it != all.end() && *it != nullptr; ++it) {
        CERT_HASH own{};
        const long hashed = (*it)->GetFingerprint(own, hash->hashAlg);
        if (hashed != 0) {
            HVX_LOG_ERROR("GetHash", hashed);
            break;
        }
        if (compareCertHash(*hash, own)) {
            certificate = *it;
            // Removed from the list so that the cleanup after the loop spares it; the break must
            // follow at once because the iterator is no longer valid.
            all.erase(it);
            break;
        }
    }
    FreeCertList(all);
    return certificate != nullptr ? 0 : CERTSTORE_ERROR_CERT_NOT_FOUND;
}

long CCertStore::OpenCertificate(std::string thumbprint, CCertificate*& certificate, eHashAlg algorithm)
{
    certificate = nullptr;
    // Two digits per byte of a CERT_HASH at most.
    if (thumbprint.empty() || thumbprint.size() >= 130)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    CERT_HASH hash{};
    unsigned size = sizeof(hash.bytes);
    // An unpaired last digit is not read.
    const unsigned digits = static_cast<unsigned>(thumbprint.size() & ~size_t{1});
    long rc = CBinHex::hex2bin(thumbprint.c_str(), digits, hash.bytes, size);
    if (rc != 0) {
        HVX_LOG_ERROR("CBinHex::hex2bin", rc);
        return rc;
    }
    hash.hashAlg = algorithm;
    // The length takes part in the comparison, so a shortened thumbprint finds nothing. 40 digits
    // give 20 bytes, the size of a SHA-1; 41 digits also give 20 because the odd one is dropped;
    // 38 give 19 and cannot equal a SHA-1.
    hash.length = digits / 2;
    rc = OpenCertificate(&hash, certificate);
    if (rc != 0)
        HVX_LOG_ERROR("OpenCertificate", rc);
    return rc;
}

long CCertStore::certFromIssuerList(CCertificate* certificate, CCertNameList* issuers)
{
    if (certificate == nullptr || issuers == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    // Compares issuer names, not subjects, so an acceptable CA is recognised even when its own
    // certificate is missing from the chain. For a leaf issued by Sub and a Sub certificate issued
    // by Root, the names tried are Sub, then Root.
    std::list<CCertificate*> chain;
    long rc = GetCertChain(certificate, chain);
    if (rc != 0) {
        HVX_LOG_ERROR("GetCertChain", rc);
        FreeCertList(chain);
        return rc;
    }
    // Stands unless a member changes it. Errors inside the loop replace it with their own code,
    // which GetCertificates relies on to tell a definite miss from an undecided one.
    rc = CERTSTORE_ERROR_CERT_NOT_FOUND;
    for (CCertificate* member : chain) {
        if (member == nullptr) {
            rc = CERTSTORE_ERROR_NULL_POINTER;
            break;
        }
        CCertDistName* issuer = nullptr;
        const long named = member->GetIssuerDistName(issuer);
        if (named != 0) {
            HVX_LOG_ERROR("CCertificate::GetIssuerDistName", named);
            rc = named;
            break;
        }
        // FindName returns 0 for a hit. The name object is made anew for each member and is
        // released before the result is acted on.
        const bool found = issuers->FindName(issuer) == 0;
        delete issuer;
        if (found) {
            rc = 0;
            break;
        }
    }
    FreeCertList(chain);
    return rc;
}

size_t CCertStore::FreeCertList(std::list<CCertificate*>& certificates) const
{
    // The count is taken before clearing. Clearing afterwards leaves no dangling pointers behind,
    // so a second call on the same list does nothing and returns 0.
    const size_t count = certificates.size();
    for (CCertificate* certificate : certificates)
        delete certificate;
    certificates.clear();
    return count;
}

bool CCertStore::compareCertEntry(const CERT_ENTRY& criteria, const CERT_ENTRY& candidate)
{
    // The hash decides only when both sides carry the same algorithm and length; otherwise the
    // comparison falls to the texts below. The check against the buffer size keeps memcmp inside
    // the array.
    if (criteria.hash.hashAlg != HASH_ALG_NONE && criteria.hash.hashAlg == candidate.hash.hashAlg &&
        criteria.hash.length == candidate.hash.length && criteria.hash.length <= sizeof(criteria.hash.bytes) &&
        std::memcmp(criteria.hash.bytes, candidate.hash.bytes, criteria.hash.length) != 0)
        return false;
    const auto sameText = [](const char* wanted, size_t wantedSize, const char* have, size_t haveSize) {
        // An empty wanted text accepts anything. Otherwise the whole text must be equal, case
        // included: "abc" does not accept "abcd", since the lengths 3 and 4 differ. strnlen bounds
        // the read for a field that fills its array without a terminator.
        const size_t length = strnlen(wanted, wantedSize);
        return length == 0 || (length == strnlen(have, haveSize) && std::memcmp(wanted, have, length) == 0);
    };
    return sameText(criteria.commonName, sizeof(criteria.commonName), candidate.commonName,
                    sizeof(candidate.commonName)) &&
           sameText(criteria.subject, sizeof(criteria.subject), candidate.subject, sizeof(candidate.subject));
}

bool CCertStore::compareCertHash(const CERT_HASH& first, const CERT_HASH& second)
{
    // Stricter than the hash part of compareCertEntry: a different algorithm or length is a
    // mismatch here. The bound is tested before memcmp, so an oversized length yields false
    // instead of a read past the array.
    return first.hashAlg == second.hashAlg && first.length == second.length && first.length <= sizeof(first.bytes) &&
           std::memcmp(first.bytes, second.bytes, first.length) == 0;
}

// ---- Confirm reasons ----

std::map<unsigned int, std::string> CCertStore::createCertErrorStringMap()
{
    // Each key is a single reason bit, because GetConfirmReasonStrings looks the set up bit by
    // bit; an entry keyed by a combination of bits would not be found.
    return {
        {CERT_CONFIRM_NAME_MISMATCH, "Certificate does not match the server name."},
        {CERT_CONFIRM_EXPIRED, "Certificate has expired."},
        {CERT_CONFIRM_NOT_YET_VALID, "Certificate is not yet valid."},
        {CERT_CONFIRM_UNTRUSTED_SOURCE, "Certificate is from an untrusted source."},
        {CERT_CONFIRM_WRONG_PURPOSE, "Certificate is not identified for this purpose."},
        {CERT_CONFIRM_REVOKED, "Certificate has been revoked."},
        {CERT_CONFIRM_MALFORMED, "Certificate is malformed."},
        {CERT_CONFIRM_NOT_FIPS_COMPLIANT, "Certificate is not compliant with FIPS policy."},
        {CERT_CONFIRM_INVALID_DATE, "Certificate has an invalid date."},
        {CERT_CONFIRM_EXPLICITLY_DISTRUSTED, "Certificate is explicitly distrusted."},
        {CERT_CONFIRM_NO_REVOCATION_INFO,
         "Certificate cannot be verified, unable to retrieve revocation information for certificate."},
        {CERT_CONFIRM_PIN_MISMATCH, "Certificate pin verification failed."},
        {CERT_CONFIRM_OCSP_UNAVAILABLE, "Certificate cannot be verified, OCSP service is unavailable."},
        {CERT_CONFIRM_OCSP_SIGNER_NOT_FOUND, "Certificate cannot be verified, signer or issuer CA not found."},
        {CERT_CONFIRM_OCSP_UNTRUSTED_RESPONSE, "Certificate cannot be verified, OCSP response was untrusted."},
        {CERT_CONFIRM_OCSP_INVALID_RESPONDER, "Certificate cannot be verified, source responder is invalid."},
        {CERT_CONFIRM_OCSP_INVALID_REQUEST, "Certificate cannot be verified, invalid OCSP request."},
        {CERT_CONFIRM_OCSP_CLIENT_ERROR,
         "Certificate cannot be verified, currently OCSP client cannot validate the certificate for revocation."},
    };
}

std::list<std::string> CCertStore::GetConfirmReasonStrings(unsigned int reasons, bool translate)
{
    // Bits without a text (the unspecified bit and the detail bits that go
    // with another one) are passed over, so the texts of the others still
    // reach the user.
    const CTranslateFromMap<unsigned int, std::string> texts(sm_certErrorStringMap);
    std::list<std::string> strings;
    // Walks the set bits one at a time, so a set of two reasons that both have a text gives two
    // strings. The result can be empty although reasons is not 0.
    for (const uint32_t bit : CBitmapData<unsigned int>(reasons)) {
        std::string text;
        if (texts.Translate(bit, text) != 0)
            continue;
        strings.push_back(translate ? UITranslator::Translate(text.c_str()) : text);
    }
    return strings;
}

std::list<std::string> CCertStore::GetFIPSReasonStrings(unsigned int reasons)
{
    // Of the three bits kept, only the compliance bit has a text in the map. A set holding just
    // the signature-algorithm or key-size bit therefore gives an empty list.
    return GetConfirmReasonStrings(
        reasons & (CERT_CONFIRM_NOT_FIPS_COMPLIANT | CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM | CERT_CONFIRM_FIPS_KEY_SIZE),
        true);
}

void CCertStore::LogConfirmReasonStrings(unsigned int reasons, bool translate)
{
    // No reasons means the verification succeeded, which has its own message; the error message is
    // used only for a non-empty set.
    if (reasons == 0) {
        CAppLog::LogMessage(MID_QRNCOMMONCRYPT_I_SERVER_CERT_SUCCESS);
        return;
    }
    // Puts each reason on its own indented line; a single expired reason becomes a newline, a tab,
    // "Certificate has expired." and a newline.
    std::string text = "\n";
    for (const std::string& reason : GetConfirmReasonStrings(reasons, translate))
        text += "\t" + reason + "\n";
    CAppLog::LogMessage(MID_QRNCOMMONCRYPT_I_SERVER_CERT_ERRORS, text.c_str());
}

namespace {
// The reason bits that stand for one result code each, in the order in which
// a set of reasons picks its code.
struct ReasonCode {
    unsigned int reason;
    long code;
};
// Read in both directions: by bit to choose a code, where an earlier row wins over a later one,
// and by code to find the bit. Moving a row changes the code reported for sets that hold several
// of these reasons.
constexpr ReasonCode kReasonCodes[] = {
    {CERT_CONFIRM_NOT_FIPS_COMPLIANT, CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT},
    {CERT_CONFIRM_REVOKED, CERTIFICATE_ERROR_VERIFY_REVOKED},
    {CERT_CONFIRM_FIPS_KEY_SIZE, CERTIFICATE_ERROR_VERIFY_KEYSIZE_FAILED},
    {CERT_CONFIRM_EXPLICITLY_DISTRUSTED, CERTIFICATE_ERROR_EXPLICITLY_DISTRUSTED},
    {CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM, CERTIFICATE_ERROR_VERIFY_SIGNATURE_ALGORITHM_FAILED},
    {CERT_CONFIRM_SIGNATURE, CERTIFICATE_ERROR_VERIFY_SIGNATURE},
    {CERT_CONFIRM_INVALID_NAME, CERTIFICATE_ERROR_VERIFY_INVALID_NAME},
    {CERT_CONFIRM_INVALID_POLICY, CERTIFICATE_ERROR_VERIFY_INVALID_POLICY},
    {CERT_CONFIRM_MALFORMED, CERTIFICATE_ERROR_VERIFY_MALFORMED},
    {CERT_CONFIRM_PIN_MISMATCH, CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED},
};
// Reasons the user may accept, and those that refuse outright.
constexpr unsigned int kAskUserReasons = 0xFC083F;

// The other result codes that stand for one reason each.
constexpr ReasonCode kCodeReasons[] = {
    {CERT_CONFIRM_NAME_MISMATCH, CERTIFICATE_ERROR_VERIFY_NAME_FAILED},
    {CERT_CONFIRM_NAME_MISMATCH, CERTIFICATE_ERROR_VERIFY_SAN_NOT_FOUND},
    {CERT_CONFIRM_EXPIRED, CERTIFICATE_ERROR_EXPIRED},
    {CERT_CONFIRM_NOT_YET_VALID, CERTIFICATE_ERROR_NOT_VALID_YET},
    {CERT_CONFIRM_UNTRUSTED_SOURCE, CERTIFICATE_ERROR_VERIFY_REVOKED_ASKUSER},
    {CERT_CONFIRM_UNTRUSTED_SOURCE, CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED},
    {CERT_CONFIRM_UNTRUSTED_SOURCE, CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER},
    {CERT_CONFIRM_UNTRUSTED_SOURCE, CERTIFICATE_ERROR_BUILD_CHAIN_FAILED},
    {CERT_CONFIRM_WRONG_PURPOSE, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED},
    {CERT_CONFIRM_WRONG_PURPOSE, CERTIFICATE_ERROR_VERIFY_KEYUSAGE_NOT_FOUND},
    {CERT_CONFIRM_WRONG_PURPOSE, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED},
    {CERT_CONFIRM_WRONG_PURPOSE, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_NOT_FOUND},
    {CERT_CONFIRM_NO_REVOCATION_INFO, CERTIFICATE_ERROR_VERIFY_CONFIRM_NO_REVOKE_INFO},
    {CERT_CONFIRM_OCSP_UNAVAILABLE, CERTIFICATE_ERROR_VERIFY_OCSP_RESPONDER_TIMEOUT},
    {CERT_CONFIRM_OCSP_SIGNER_NOT_FOUND, CERTIFICATE_ERROR_VERIFY_OCSP_CERTIFICATE_NOT_FOUND},
    {CERT_CONFIRM_OCSP_UNTRUSTED_RESPONSE, CERTIFICATE_ERROR_VERIFY_OCSP_CERT_VERIFY_ERROR},
    {CERT_CONFIRM_OCSP_INVALID_RESPONDER, CERTIFICATE_ERROR_VERIFY_OCSP_PARSING_URL},
    {CERT_CONFIRM_OCSP_INVALID_REQUEST, CERTIFICATE_ERROR_VERIFY_OCSP_REQUEST_ERROR},
    {CERT_CONFIRM_OCSP_CLIENT_ERROR, CERTIFICATE_ERROR_VERIFY_OCSP_CLIENT_ERROR},
};
} // namespace

long CCertStore::GetStatusCodeFromConfirmReasons(unsigned int reasons)
{
    // Reduces a set to one code, the first matching row winning: revoked together with malformed
    // gives the revoked code, and adding the FIPS compliance bit gives the FIPS code instead. The
    // generic codes below are reached only when no row matches.
    for (const ReasonCode& row : kReasonCodes)
        if (reasons & row.reason)
            return row.code;
    if (reasons & kAskUserReasons)
        return CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER;
    // Bits that neither the table nor the mask covers still count as a failure, so a reason added
    // later without a row is not reported as success.
    if (reasons != 0)
        return CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED;
    return 0;
}

unsigned int CCertStore::GetConfirmReasonFromStatusCode(long code)
{
    // Not an exact inverse of GetStatusCodeFromConfirmReasons: several codes share one reason, and
    // the two generic server-certificate codes are in neither table, so they come back as the
    // unspecified reason.
    if (code == 0)
        return 0;
    for (const ReasonCode& row : kReasonCodes)
        if (row.code == code)
            return row.reason;
    for (const ReasonCode& row : kCodeReasons)
        if (row.code == code)
            return row.reason;
    // An unknown failure code still yields a reason bit, because returning 0 would read as a
    // verification without problems.
    HVX_LOG_RC('I', "GetConfirmReasonFromStatusCode", static_cast<unsigned>(code), "No confirm reason for the code");
    return CERT_CONFIRM_UNSPECIFIED;
}

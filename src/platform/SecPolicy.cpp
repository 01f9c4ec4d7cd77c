/*
 * Finds a trust policy by identifier and lets a caller give the SSL policy a server name.
 * SecPolicySearchCreate maps the identifier to a kind number, the search object carries that
 * number, and SecPolicySearchCopyNext turns it into a policy object once. SecPolicySetValue then
 * changes that policy in place, so the name has to be set before the policy is put to use. No
 * chain is checked here; the kind and the name are just recorded.
 */
#include "platform/SecPolicy.h"

#include <cstring>

#include "platform/SecRuntime.h"
#include "platform/SecTrust.h"

namespace {
uint8_t kSslOid[] = {'h', 'v', 'x', '.', 't', 'p', '.', 's', 's', 'l'};
uint8_t kBasicOid[] = {'h', 'v', 'x', '.', 't', 'p', '.', 'b', 'a', 's', 'i', 'c'};
uint8_t kIpsecOid[] = {'h', 'v', 'x', '.', 't', 'p', '.', 'i', 'p', 's', 'e', 'c'};
uint8_t kCodeSigningOid[] = {'h', 'v', 'x', '.', 't', 'p', '.', 'c', 'o', 'd', 'e', 's', 'i', 'g', 'n'};

// Lengths are compared first, so memcmp stays within both buffers. The callers pass the identifier
// they were given as a, which is why its Data is tested for null, and one of the constants below
// as b.
bool SameOid(const CSSM_OID& a, const CSSM_OID& b)
{
    return a.Length == b.Length && a.Data != nullptr && std::memcmp(a.Data, b.Data, a.Length) == 0;
}
} // namespace

const CSSM_OID CSSMOID_APPLE_TP_SSL = {sizeof(kSslOid), kSslOid};
const CSSM_OID CSSMOID_APPLE_TP_IP_SEC = {sizeof(kIpsecOid), kIpsecOid};
const CSSM_OID CSSMOID_APPLE_X509_BASIC = {sizeof(kBasicOid), kBasicOid};
const CSSM_OID CSSMOID_APPLE_TP_CODE_SIGNING = {sizeof(kCodeSigningOid), kCodeSigningOid};

// With 8-byte pointers the fields take 4 + 4 + 8 + 4 bytes plus 4 of padding, which makes 24;
// SecPolicySetValue rejects a value of another length.
static_assert(sizeof(CSSM_APPLE_TP_SSL_OPTIONS) == 24, "the SSL options travel as a 24-byte value");

struct HvxSecPolicySearch : HvxCFObject {
    explicit HvxSecPolicySearch(int policyKind) : HvxCFObject(SecPolicySearchGetTypeID()), kind(policyKind) {}
    const int kind;
    bool done = false;
};

HvxSecPolicy::HvxSecPolicy(int policyKind) : HvxCFObject(SecPolicyGetTypeID()), kind(policyKind) {}

CFTypeID SecPolicyGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

CFTypeID SecPolicySearchGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

const HvxSecPolicy* HvxSecPolicyOf(CFTypeRef ref) { return HvxCFCast<HvxSecPolicy>(ref, SecPolicyGetTypeID()); }

OSStatus SecPolicySearchCreate(CSSM_CERT_TYPE certType, const CSSM_OID* policyOID, const CSSM_DATA*,
                               SecPolicySearchRef* searchRef)
{
    if (searchRef == nullptr || policyOID == nullptr)
        return errSecParam;
    *searchRef = nullptr;
    if (certType != CSSM_CERT_X_509v3)
        return errSecPolicyNotFound;
    int kind;
    if (SameOid(*policyOID, CSSMOID_APPLE_TP_SSL))
        kind = kHvxSecPolicySSL;
    else if (SameOid(*policyOID, CSSMOID_APPLE_TP_IP_SEC))
        kind = kHvxSecPolicyIPsec;
    else if (SameOid(*policyOID, CSSMOID_APPLE_X509_BASIC))
        kind = kHvxSecPolicyBasic;
    else if (SameOid(*policyOID, CSSMOID_APPLE_TP_CODE_SIGNING))
        kind = kHvxSecPolicyCodeSigning;
    else
        return errSecPolicyNotFound;
    *searchRef = new HvxSecPolicySearch(kind);
    return errSecSuccess;
}

OSStatus SecPolicySearchCopyNext(SecPolicySearchRef searchRef, SecPolicyRef* policyRef)
{
    HvxSecPolicySearch* search = HvxCFCast<HvxSecPolicySearch>(searchRef, SecPolicySearchGetTypeID());
    if (search == nullptr || policyRef == nullptr)
        return errSecParam;
    *policyRef = nullptr;
    if (search->done)
        return errSecPolicyNotFound;
    // Each search makes one new policy, so a server name set on it does not reach policies from
    // other searches.
    search->done = true;
    *policyRef = new HvxSecPolicy(search->kind);
    return errSecSuccess;
}

OSStatus SecPolicySetValue(SecPolicyRef policyRef, const CSSM_DATA* value)
{
    HvxSecPolicy* policy = HvxCFCast<HvxSecPolicy>(policyRef, SecPolicyGetTypeID());
    if (policy == nullptr || policy->kind != kHvxSecPolicySSL || value == nullptr || value->Data == nullptr ||
        value->Length != sizeof(CSSM_APPLE_TP_SSL_OPTIONS))
        return errSecParam;
    CSSM_APPLE_TP_SSL_OPTIONS options;
    // Copied out because value->Data may not be aligned for the struct.
    std::memcpy(&options, value->Data, sizeof(options));
    // Checked before the policy is touched, so a rejected value leaves the earlier name in place.
    if (options.Version != CSSM_APPLE_TP_SSL_OPTS_VERSION || (options.ServerNameLen > 0 && options.ServerName == nullptr))
        return errSecParam;
    // Length 0 clears an earlier name. The flag follows the given length, before NULs are
    // stripped: "a.example" with its NUL has length 10 and is stored as 9 characters, while a lone
    // NUL leaves an empty name with hasServerName true.
    policy->hasServerName = options.ServerNameLen > 0;
    policy->serverName.assign(options.ServerName != nullptr ? options.ServerName : "", options.ServerNameLen);
    // A name given with its terminating NUL counted is the same name.
    while (!policy->serverName.empty() && policy->serverName.back() == '\0')
        policy->serverName.pop_back();
    return errSecSuccess;
}

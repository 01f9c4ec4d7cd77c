#pragma once
// Security stand-in: trust policies, found by the identifier of the policy
// for X.509 version 3 certificates.
#include <cstdint>

#include "platform/SecBase.h"
#include "platform/cssm.h"

// TLS server certificates (with the server's name set through
// SecPolicySetValue): purpose server authentication and the name checked.
extern const CSSM_OID CSSMOID_APPLE_TP_SSL;
// IPsec gateway certificates: the chain's strength and revocation as for a
// TLS server; the name and usages are left to the caller.
extern const CSSM_OID CSSMOID_APPLE_TP_IP_SEC;
// Any certificate: the chain, dates and authorities only.
extern const CSSM_OID CSSMOID_APPLE_X509_BASIC;
// Code-signing certificates: anchored only in the install's code-signing
// anchors (never the machine's or the system keychain's), the leaf with the
// extended key usage code signing.
extern const CSSM_OID CSSMOID_APPLE_TP_CODE_SIGNING;

// The value of the SSL policy (24 bytes): the server name, ServerNameLen
// characters (no terminating NUL needed), or none when 0.
struct CSSM_APPLE_TP_SSL_OPTIONS {
    uint32_t Version;
    uint32_t ServerNameLen;
    const char* ServerName;
    uint32_t Flags;
};
enum : uint32_t {
    CSSM_APPLE_TP_SSL_OPTS_VERSION = 1,
};

struct HvxSecPolicySearch;
typedef const HvxSecPolicySearch* SecPolicySearchRef;

CFTypeID SecPolicyGetTypeID();
CFTypeID SecPolicySearchGetTypeID();
// A search for the policy policyOID of certificate type certType (only
// CSSM_CERT_X_509v3); value is not used. errSecPolicyNotFound for another
// type or identifier.
OSStatus SecPolicySearchCreate(CSSM_CERT_TYPE certType, const CSSM_OID* policyOID, const CSSM_DATA* value,
                               SecPolicySearchRef* searchRef);
// The policy, retained for the caller, on the first call; errSecPolicyNotFound after.
OSStatus SecPolicySearchCopyNext(SecPolicySearchRef searchRef, SecPolicyRef* policyRef);
// Sets the SSL policy's options (a CSSM_APPLE_TP_SSL_OPTIONS of version 1);
// errSecParam for another policy or value.
OSStatus SecPolicySetValue(SecPolicyRef policyRef, const CSSM_DATA* value);

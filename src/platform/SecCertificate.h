#pragma once
// Security stand-in: X.509 certificates. A certificate read from a keychain
// remembers where it is stored, so it can be deleted (SecKeychainItem.h).
#include <openssl/x509.h>

#include <vector>

#include "platform/CFData.h"
#include "platform/SecBase.h"
#include "platform/cssm.h"

CFTypeID SecCertificateGetTypeID();
// Null unless data holds exactly one DER certificate.
SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
// A certificate object over an already decoded certificate: a reference of
// it is taken, nothing is decoded again (null for null or on failure).
HvxSecCertificate* HvxSecCertificateMake(X509* certificate);
// The same when its DER bytes are at hand (der must be HvxSecDerOf's answer
// for certificate): they are not encoded again.
HvxSecCertificate* HvxSecCertificateMake(X509* certificate, std::vector<unsigned char> der);
// The DER bytes of certificate (empty when it cannot be encoded).
std::vector<unsigned char> HvxSecDerOf(X509* certificate);
// The DER bytes, retained for the caller (null for a null certificate).
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
// Points data at the DER bytes, valid as long as the certificate.
OSStatus SecCertificateGetData(SecCertificateRef certificate, CSSM_DATA* data);
// Stores the certificate as an item of keychain (the default keychain when
// null); errSecDuplicateItem when the keychain holds the same bytes.
OSStatus SecCertificateAddToKeychain(SecCertificateRef certificate, SecKeychainRef keychain);

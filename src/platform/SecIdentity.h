#pragma once
// Security stand-in: identities, a keychain certificate with its private key.
#include "platform/SecBase.h"

CFTypeID SecIdentityGetTypeID();
// The certificate and the private key, each retained for the caller.
OSStatus SecIdentityCopyCertificate(SecIdentityRef identity, SecCertificateRef* certificate);
OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identity, SecKeyRef* privateKey);

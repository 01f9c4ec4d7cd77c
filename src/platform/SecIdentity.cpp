/*
 * Pairs one certificate with one private key and owns a reference to each, which the destructor
 * gives up. The copy functions hand out a further retained reference, so what the caller received
 * outlives the identity.
 */
#include "platform/SecIdentity.h"

#include "platform/SecRuntime.h"

HvxSecIdentity::~HvxSecIdentity()
{
    CFRelease(certificate);
    CFRelease(key);
}

// Only the certificate is compared. Hash uses the same field, which keeps equal identities at
// equal hashes and lets SecItemCopyMatching drop an identity found twice.
bool HvxSecIdentity::Equals(const HvxCFObject& other) const
{
    return CFEqual(certificate, static_cast<const HvxSecIdentity&>(other).certificate);
}

CFHashCode HvxSecIdentity::Hash() const { return CFHash(certificate); }

CFTypeID SecIdentityGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

const HvxSecIdentity* HvxSecIdentityOf(CFTypeRef ref) { return HvxCFCast<HvxSecIdentity>(ref, SecIdentityGetTypeID()); }

OSStatus SecIdentityCopyCertificate(SecIdentityRef identity, SecCertificateRef* certificate)
{
    const HvxSecIdentity* object = HvxSecIdentityOf(identity);
    if (object == nullptr || certificate == nullptr)
        return errSecParam;
    *certificate = static_cast<SecCertificateRef>(CFRetain(object->certificate));
    return errSecSuccess;
}

OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identity, SecKeyRef* privateKey)
{
    const HvxSecIdentity* object = HvxSecIdentityOf(identity);
    if (object == nullptr || privateKey == nullptr)
        return errSecParam;
    *privateKey = static_cast<SecKeyRef>(CFRetain(object->key));
    return errSecSuccess;
}

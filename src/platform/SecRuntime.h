#pragma once
// Internals shared by the sources of the Security stand-in: the objects behind
// its references and the log it writes refusals to. Not for other code.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/CFArray.h"
#include "platform/CFError.h"
#include "platform/CFRuntime.h"
#include "platform/CKeychainFolder.h"
#include "platform/OpensslPtr.h"
#include "platform/SecBase.h"
#include "platform/SecCertificate.h"
#include "platform/os_log.h"

CFTypeID SecKeychainGetTypeID();
CFTypeID SecCertificateGetTypeID();
CFTypeID SecIdentityGetTypeID();
CFTypeID SecKeyGetTypeID();

struct HvxSecKeychain : HvxCFObject {
    explicit HvxSecKeychain(CKeychainFolder keychainFolder)
        : HvxCFObject(SecKeychainGetTypeID()), folder(std::move(keychainFolder))
    {
    }
    bool Equals(const HvxCFObject& other) const override
    {
        return folder.Path() == static_cast<const HvxSecKeychain&>(other).folder.Path();
    }
    CFHashCode Hash() const override { return std::hash<std::string>()(folder.Path()); }

    const CKeychainFolder folder;
};
const HvxSecKeychain* HvxSecKeychainOf(CFTypeRef ref);
// The system keychain, retained for the caller.
SecKeychainRef HvxSecCopySystemKeychain();
// The current user's token keychains in name order, retained for the caller
// (null when the user's home is unknown).
CFArrayRef HvxSecCopyTokenKeychains();
// Appends the certificates (or the identities) of keychain to found, each
// retained for the caller. A refused folder or file is left out (logged);
// refused tells whether one was.
OSStatus HvxSecCollectItems(SecKeychainRef keychain, bool identities, std::vector<CFTypeRef>& found, bool& refused);
// The folder of the install's code-signing anchors.
CKeychainFolder HvxSecCodeSigningAnchors();

struct HvxSecCertificate : HvxCFObject {
    HvxSecCertificate(std::vector<unsigned char> bytes, X509Ptr parsed)
        : HvxCFObject(SecCertificateGetTypeID()), der(std::move(bytes)), x509(std::move(parsed))
    {
    }
    bool Equals(const HvxCFObject& other) const override
    {
        return der == static_cast<const HvxSecCertificate&>(other).der;
    }
    CFHashCode Hash() const override;

    const std::vector<unsigned char> der;
    const X509Ptr x509;
    // Set when the certificate was read from a keychain: the keychain's
    // folder and the item's name there (certs/<name>.pem, keys/<name>.key).
    const HvxSecKeychain* keychain = nullptr;
    std::string itemName;

    ~HvxSecCertificate() override;
};

struct HvxSecKey : HvxCFObject {
    explicit HvxSecKey(EvpPkeyPtr pkey) : HvxCFObject(SecKeyGetTypeID()), key(std::move(pkey)) {}
    const EvpPkeyPtr key;
};

struct HvxSecIdentity : HvxCFObject {
    // Takes over one reference of each.
    HvxSecIdentity(SecCertificateRef cert, SecKeyRef privateKey)
        : HvxCFObject(SecIdentityGetTypeID()), certificate(cert), key(privateKey)
    {
    }
    ~HvxSecIdentity() override;
    bool Equals(const HvxCFObject& other) const override;
    CFHashCode Hash() const override;

    const SecCertificateRef certificate;
    const SecKeyRef key;
};

struct HvxSecPolicy : HvxCFObject {
    explicit HvxSecPolicy(int policyKind);
    const int kind; // HvxSecPolicyKind (SecTrust.h)
    bool hasServerName = false;
    std::string serverName;
};
const HvxSecPolicy* HvxSecPolicyOf(CFTypeRef ref);

// A certificate object for DER bytes that hold exactly one certificate, or
// null.
HvxSecCertificate* HvxSecCertificateMake(const unsigned char* der, size_t length);
const HvxSecCertificate* HvxSecCertificateOf(CFTypeRef ref);
const HvxSecIdentity* HvxSecIdentityOf(CFTypeRef ref);
const HvxSecKey* HvxSecKeyOf(CFTypeRef ref);

// keychain retained, or the default keychain when null; errSecParam for
// another object.
OSStatus HvxSecCopyKeychainOrDefault(SecKeychainRef keychain, SecKeychainRef* copy);
// An error of domain kCFErrorDomainOSStatus with status and its text,
// retained for the caller.
CFErrorRef HvxSecCopyError(OSStatus status, const char* text);

// Writes a record of the stand-in to the unified log (category "security").
// format is always the stand-in's own text.
void HvxSecLog(os_log_type_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Clears a buffer that held secret bytes.
void HvxSecWipe(std::vector<unsigned char>& bytes);
void HvxSecWipe(std::string& text);

/*
 * Wraps X.509 certificates as reference-counted objects that hold both the decoded OpenSSL form
 * and its DER bytes. Objects are made either by decoding bytes or by sharing an X509 that is
 * already decoded. The public calls first turn the reference into the object through
 * HvxSecCertificateOf and refuse one that is not a certificate. Copying, hashing and storing in a
 * keychain then work from the kept DER bytes.
 */
#include "platform/SecCertificate.h"

#include <openssl/err.h>

#include <string_view>

#include "platform/SecKeychain.h"
#include "platform/SecRuntime.h"

HvxSecCertificate::~HvxSecCertificate() { CFRelease(keychain); }

// Hashes the same bytes that decide equality, so equal certificates get equal hashes, as hashed
// collections need.
CFHashCode HvxSecCertificate::Hash() const
{
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

CFTypeID SecCertificateGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

HvxSecCertificate* HvxSecCertificateMake(const unsigned char* der, size_t length)
{
    // The 1 MiB limit also keeps length well within the long that d2i_X509 takes.
    if (der == nullptr || length == 0 || length > 1024 * 1024)
        return nullptr;
    const unsigned char* next = der;
    X509Ptr certificate(d2i_X509(nullptr, &next, static_cast<long>(length)));
    // d2i_X509 moves next past what it decoded, so trailing bytes show up here: an 800-byte
    // certificate in 801 bytes of data leaves next one short of the end, and the data is refused.
    if (!certificate || next != der + length) {
        // Takes the failure off OpenSSL's per-thread error queue, where a later call's error check
        // could mistake it for its own.
        ERR_clear_error();
        return nullptr;
    }
    return new HvxSecCertificate(std::vector<unsigned char>(der, der + length), std::move(certificate));
}

std::vector<unsigned char> HvxSecDerOf(X509* certificate)
{
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the output itself, hence the OPENSSL_free after the copy.
    const int length = certificate != nullptr ? i2d_X509(certificate, &der) : -1;
    if (length <= 0) {
        ERR_clear_error();
        return {};
    }
    std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

HvxSecCertificate* HvxSecCertificateMake(X509* certificate)
{
    return HvxSecCertificateMake(certificate, HvxSecDerOf(certificate));
}

HvxSecCertificate* HvxSecCertificateMake(X509* certificate, std::vector<unsigned char> der)
{
    if (certificate == nullptr || der.empty())
        return nullptr;
    // The object's X509Ptr gives up one reference when it goes, so one is added here and the
    // caller keeps its own.
    X509_up_ref(certificate);
    return new HvxSecCertificate(std::move(der), X509Ptr(certificate));
}

const HvxSecCertificate* HvxSecCertificateOf(CFTypeRef ref)
{
    return HvxCFCast<HvxSecCertificate>(ref, SecCertificateGetTypeID());
}

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef, CFDataRef data)
{
    return HvxSecCertificateMake(CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate)
{
    const HvxSecCertificate* object = HvxSecCertificateOf(certificate);
    if (object == nullptr)
        return nullptr;
    return CFDataCreate(nullptr, object->der.data(), static_cast<CFIndex>(object->der.size()));
}

OSStatus SecCertificateGetData(SecCertificateRef certificate, CSSM_DATA* data)
{
    const HvxSecCertificate* object = HvxSecCertificateOf(certificate);
    if (object == nullptr || data == nullptr)
        return errSecParam;
    data->Length = object->der.size();
    // This is a view into the object, not a copy. The cast only fits the CSSM_DATA type: writing
    // through it would change the bytes that the hash rests on.
    data->Data = const_cast<uint8_t*>(object->der.data());
    return errSecSuccess;
}

OSStatus SecCertificateAddToKeychain(SecCertificateRef certificate, SecKeychainRef keychain)
{
    const HvxSecCertificate* object = HvxSecCertificateOf(certificate);
    if (object == nullptr)
        return errSecParam;
    SecKeychainRef target = nullptr;
    OSStatus status = HvxSecCopyKeychainOrDefault(keychain, &target);
    if (status != errSecSuccess)
        return status;
    std::string name;
    status = HvxSecKeychainOf(target)->folder.AddItem(object->der, nullptr, name);
    // The status is returned only after this release, so the keychain reference is given up
    // whether or not AddItem succeeded.
    CFRelease(target);
    return status;
}

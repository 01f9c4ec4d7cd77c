/*
 * Turns a PKCS #12 blob into keychain items. The import checks size and format, decrypts the blob
 * in memory, resolves the target keychain and only then writes, so a wrong password or a key that
 * does not fit its certificate is noticed before anything is stored. The decrypted parts travel in
 * one struct whose smart pointers own them, until the key is moved on into the identity object.
 */
#include "platform/SecImportExport.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <string>
#include <vector>

#include "platform/SecKeychain.h"
#include "platform/SecRuntime.h"

namespace {

// Largest PKCS #12 file taken.
constexpr CFIndex kMaxImportSize = 1024 * 1024;

// With a dot in the name only the text after the last one counts: "backup.old.P12" gives "p12" and
// matches. Without a dot the whole string is taken as the extension.
bool IsPkcs12Extension(CFStringRef fileNameOrExtension)
{
    if (fileNameOrExtension == nullptr)
        return false;
    std::string name = HvxCFStringText(fileNameOrExtension);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name = name.substr(dot + 1);
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name == "p12" || name == "pfx";
}

// The password's UTF-8 bytes (the caller wipes them).
bool PassphraseText(CFTypeRef passphrase, std::string& text)
{
    text.clear();
    // No passphrase counts as an empty one. The function fails only for an object that is neither
    // a string nor data.
    if (passphrase == nullptr)
        return true;
    if (CFGetTypeID(passphrase) == CFStringGetTypeID()) {
        text = HvxCFStringText(static_cast<CFStringRef>(passphrase));
        return true;
    }
    if (CFGetTypeID(passphrase) == CFDataGetTypeID()) {
        const auto data = static_cast<CFDataRef>(passphrase);
        const UInt8* bytes = CFDataGetBytePtr(data);
        if (bytes != nullptr)
            text.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(CFDataGetLength(data)));
        return true;
    }
    return false;
}

// A keychain item just stored: its certificate object, knowing its place.
SecCertificateRef StoredCertificate(X509* x509, SecKeychainRef keychain, const std::string& name)
{
    HvxSecCertificate* certificate = HvxSecCertificateMake(x509);
    if (certificate != nullptr) {
        certificate->keychain = static_cast<SecKeychainRef>(CFRetain(keychain));
        certificate->itemName = name;
    }
    return certificate;
}

// The contents of a PKCS #12 file opened with the password.
struct Pkcs12Contents {
    EvpPkeyPtr key;
    X509Ptr certificate;
    X509StackPtr extras;
};

OSStatus Parse(CFDataRef data, CFTypeRef passphrase, Pkcs12Contents& contents)
{
    // d2i_PKCS12 advances the pointer it is given, hence a local variable.
    const unsigned char* next = CFDataGetBytePtr(data);
    Pkcs12Ptr pkcs12(d2i_PKCS12(nullptr, &next, static_cast<long>(CFDataGetLength(data))));
    if (!pkcs12) {
        ERR_clear_error();
        return errSecDecode;
    }
    std::string password;
    if (!PassphraseText(passphrase, password))
        return errSecParam;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* extras = nullptr;
    const int parsed = PKCS12_parse(pkcs12.get(), password.c_str(), &key, &certificate, &extras);
    HvxSecWipe(password);
    // Ownership passes to the wrappers before the result is looked at, so the returns below need
    // no cleanup of their own.
    contents.key.reset(key);
    contents.certificate.reset(certificate);
    contents.extras.reset(extras);
    if (parsed != 1) {
        // A file whose integrity check fails with this password.
        const bool wrongPassword = ERR_GET_REASON(ERR_peek_last_error()) == PKCS12_R_MAC_VERIFY_FAILURE;
        // The reason must be read before the queue is emptied. The queue belongs to the thread,
        // and an entry left in it could be taken for the error of a later OpenSSL call.
        ERR_clear_error();
        return wrongPassword ? errSecAuthFailed : errSecDecode;
    }
    if (contents.certificate && contents.key &&
        X509_check_private_key(contents.certificate.get(), contents.key.get()) != 1) {
        ERR_clear_error();
        return errSecDecode;
    }
    return errSecSuccess;
}

// Stores the contents in keychain; items gets the identity, then the
// certificates.
OSStatus Store(SecKeychainRef keychain, Pkcs12Contents& contents, CFMutableArrayRef items)
{
    // The type needs no second check: HvxSecCopyKeychainOrDefault has either created this keychain
    // or verified it.
    const CKeychainFolder& folder = HvxSecKeychainOf(keychain)->folder;
    // Borrowed pointers, the contents stay the owner. The certificate that goes with the key is
    // put first, which places the identity at the front of items.
    std::vector<X509*> certificates;
    if (contents.certificate)
        certificates.push_back(contents.certificate.get());
    // sk_X509_num answers -1 for a null stack, so a file without further certificates skips the
    // loop.
    for (int i = 0; i < sk_X509_num(contents.extras.get()); ++i)
        certificates.push_back(sk_X509_value(contents.extras.get(), i));
    for (X509* certificate : certificates) {
        // Must be worked out before the key is moved into the identity below, because the move
        // leaves contents.key empty.
        const bool withKey = certificate == contents.certificate.get() && contents.key;
        std::string name;
        OSStatus status = folder.AddItem(HvxSecDerOf(certificate), withKey ? contents.key.get() : nullptr, name);
        // A duplicate is no failure: importing the same file again still lists its items.
        if (status != errSecSuccess && status != errSecDuplicateItem)
            return status;
        SecCertificateRef stored = StoredCertificate(certificate, keychain, name);
        if (stored == nullptr)
            return errSecInternalComponent;
        // The identity takes over the reference to stored. The array then adds its own reference
        // to item, and the release leaves the array as the owner.
        CFTypeRef item = withKey ? static_cast<CFTypeRef>(new HvxSecIdentity(stored, new HvxSecKey(std::move(contents.key))))
                                 : stored;
        CFArrayAppendValue(items, item);
        CFRelease(item);
    }
    return errSecSuccess;
}

} // namespace

// The item type and the flags have no influence on the result, and of the key parameters only the
// passphrase is read.
OSStatus SecKeychainItemImport(CFDataRef importedData, CFStringRef fileNameOrExtension,
                               SecExternalFormat* inputFormat, SecExternalItemType*, SecItemImportExportFlags,
                               const SecKeyImportExportParameters* keyParams, SecKeychainRef importKeychain,
                               CFArrayRef* outItems)
{
    if (outItems != nullptr)
        *outItems = nullptr;
    const CFIndex size = CFDataGetLength(importedData);
    if (importedData == nullptr || size <= 0 || size > kMaxImportSize)
        return errSecParam;
    const SecExternalFormat format = inputFormat != nullptr ? *inputFormat : kSecFormatUnknown;
    // An explicit PKCS #12 format makes the name irrelevant. With an unknown format the extension
    // decides: "id.pfx" is taken, a null name is refused.
    if (format != kSecFormatPKCS12 && !(format == kSecFormatUnknown && IsPkcs12Extension(fileNameOrExtension)))
        return errSecUnknownFormat;
    Pkcs12Contents contents;
    OSStatus status = Parse(importedData, keyParams != nullptr ? keyParams->passphrase : nullptr, contents);
    SecKeychainRef keychain = nullptr;
    if (status == errSecSuccess)
        status = HvxSecCopyKeychainOrDefault(importKeychain, &keychain);
    if (status != errSecSuccess)
        return status;
    CFMutableArrayRef items = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    status = Store(keychain, contents, items);
    CFRelease(keychain);
    // The array's one reference goes either to the caller or back here, also when the import
    // succeeded but no list was asked for.
    if (status == errSecSuccess && outItems != nullptr)
        *outItems = items;
    else
        CFRelease(items);
    return status;
}

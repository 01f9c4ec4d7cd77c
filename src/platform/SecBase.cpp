/*
 * Supplies what the security calls share: texts for status codes, error objects, logging and the
 * wiping of sensitive buffers. A status text is looked for in the local table, then in the CSSM
 * layer, and finally made from the number. Log messages are formatted here and passed on as
 * finished text. The wiping functions overwrite the contents before emptying the container.
 */
#include "platform/SecBase.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>

#include "platform/CFError.h"
#include "platform/SecRuntime.h"
#include "platform/SecStaticCode.h"
#include "platform/cssm.h"

namespace {

struct StatusText {
    OSStatus status;
    const char* text;
};
// Searched from the top, so the first entry for a status decides. A status without an entry falls
// through to the CSSM text or the bare number.
const StatusText kStatusTexts[] = {
    {errSecSuccess, "success"},
    {errSecUnimplemented, "not available on this platform"},
    {errSecIO, "input or output error"},
    {errSecParam, "bad argument"},
    {errSecWrPerm, "no permission to write"},
    {errSecAllocate, "out of memory"},
    {errSecPolicyNotFound, "no such trust policy"},
    {errSecInvalidTrustSettings, "bad trust settings"},
    {errSecAuthFailed, "wrong password"},
    {errSecNoSuchKeychain, "no such keychain"},
    {errSecInvalidKeychain, "keychain folder or file refused (see the log)"},
    {errSecDuplicateItem, "item already in the keychain"},
    {errSecItemNotFound, "no such item"},
    {errSecBufferTooSmall, "buffer too small"},
    {errSecInvalidItemRef, "not a keychain item"},
    {errSecNoDefaultKeychain, "no default keychain (no home folder)"},
    {errSecUnknownFormat, "unknown import format"},
    {errSecDecode, "data cannot be decoded"},
    {errSecInternalComponent, "cryptographic library failure"},
    {errSecNotTrusted, "certificate not trusted"},
    {errSecUnsupportedAlgorithm, "algorithm not supported by the key"},
    {errSecCSUnimplemented, "code-signing operation not available"},
    {errSecCSInvalidObjectRef, "not a code-signing object"},
    {errSecCSInvalidFlags, "bad code-signing flags"},
    {errSecCSObjectRequired, "code-signing argument missing"},
    {errSecCSStaticCodeNotFound, "no such program file"},
    {errSecCSUnsigned, "program not signed"},
    {errSecCSSignatureFailed, "signature does not match the program"},
    {errSecCSSignatureInvalid, "not a code signature"},
    {errSecCSSignatureUntrusted, "signer not anchored in the code-signing anchors"},
    {errSecCSReqFailed, "signature does not meet the requirement"},
};

os_log_t SecurityLog()
{
    // The log handle is created once, on first use, and kept for the life of the process; the
    // default log serves when creation gives null.
    static os_log_t log = os_log_create("com.veltrane.halvex.vpn", "security");
    return log != nullptr ? log : os_log_default();
}

} // namespace

CFStringRef SecCopyErrorMessageString(OSStatus status, void*)
{
    for (const StatusText& entry : kStatusTexts)
        if (entry.status == status)
            return CFStringCreateWithCString(nullptr, entry.text, kCFStringEncodingUTF8);
    const char* cssmText = cssmErrorString(status);
    char text[96];
    // The comparison is by content, since comparing the two char pointers would not compare the
    // texts. "unknown error" is the mark of a code that CSSM has no text for: such a status, say
    // -1, gives "OSStatus -1".
    if (std::string(cssmText) != "unknown error")
        std::snprintf(text, sizeof(text), "CSSM: %s", cssmText);
    else
        std::snprintf(text, sizeof(text), "OSStatus %d", static_cast<int>(status));
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// The caller releases the returned error. The text becomes its localized description and the
// status its code in the OSStatus domain.
CFErrorRef HvxSecCopyError(OSStatus status, const char* text)
{
    CFStringRef description = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {description};
    CFDictionaryRef details = CFDictionaryCreate(nullptr, keys, values, description != nullptr ? 1 : 0,
                                                 &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFErrorRef error = CFErrorCreate(nullptr, kCFErrorDomainOSStatus, status, details);
    CFRelease(details);
    CFRelease(description);
    return error;
}

void HvxSecLog(os_log_type_t type, const char* format, ...)
{
    os_log_t log = SecurityLog();
    // Checked first so that a disabled level costs no formatting.
    if (!os_log_type_enabled(log, type))
        return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // Output is limited to the buffer: a longer message is cut to 1023 characters and stays
    // terminated.
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    os_log_write_public(log, type, text);
}

void HvxSecWipe(std::vector<unsigned char>& bytes)
{
    // OPENSSL_cleanse is used because a plain memset before clear could be optimised away. It must
    // come first: clear sets the size to 0 and leaves the old bytes in the storage.
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

void HvxSecWipe(std::string& text)
{
    // Same order as for the vector: the size is still needed to know how many characters to
    // overwrite.
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

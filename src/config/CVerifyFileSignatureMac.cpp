/*
 * Accepts a file when its platform code signature validates, matches the team and identifier asked
 * for, and was made no earlier than the kill date. The single-signer IsValid runs these checks in
 * a fixed order and stops at the first failure, logging each one. The validity check and the
 * timestamp lookup both reach the file through copySecStaticCodeFromPath. The class keeps no state
 * between calls, and the CoreFoundation objects held in auto_cfref are released on early returns.
 */
#include "config/CVerifyFileSignatureMac.h"

#include <cmath>
#include <string>

#include "config/CVerifyFileSignatureCollective.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/auto_cfref.h"
#include "platform/CFDate.h"

namespace {
// Every architecture, nested code and strict validation.
constexpr SecCSFlags kValidityFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;
// GetTimestamp depends on kSecCSSigningInformation: the signing time is among the entries that
// flag asks for.
constexpr SecCSFlags kInformationFlags =
    kSecCSInternalInformation | kSecCSSigningInformation | kSecCSRequirementInformation;

// Why a program's signature was refused, with what was looked for: the status
// alone leaves a user guessing between a missing signature, a changed program
// and a machine without code-signing anchors.
std::string RefusalText(const char* path, OSStatus status)
{
    switch (status) {
    case errSecCSUnsigned:
        return "No signature file: " + HvxSecCodeSignaturePath(path) + " does not exist.";
    case errSecCSSignatureFailed:
        return "The file changed after it was signed: it does not match its signature " +
               HvxSecCodeSignaturePath(path) + ".";
    case errSecCSSignatureInvalid:
        return HvxSecCodeSignaturePath(path) + " is not a code signature.";
    // One status covers two situations, so the anchor folder is looked at to tell an install
    // without anchors from a signer that does not chain to them.
    case errSecCSSignatureUntrusted: {
        bool holdsAnchors = false;
        const std::string folder = HvxSecCodeSigningAnchorFolder(holdsAnchors);
        if (!holdsAnchors)
            return "No code-signing anchors in " + folder + "/: no signature can be trusted.";
        return "The signer does not chain to a code-signing anchor in " + folder + "/.";
    }
    case errSecCSReqFailed:
        return "The signature is sound but names another team or identifier.";
    default:
        // Other statuses get no text; the log line then carries only the number.
        return std::string();
    }
}
} // namespace

long CVerifyFileSignatureMac::IsValid(const char* path, const char* signer, unsigned long long killDate,
                                      const char* originalName, const char* version)
{
    // A kill date of 0 is refused, not read as "no limit". A null signer or originalName is
    // allowed and drops that part of the requirement.
    if (path == nullptr || killDate == 0) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::IsValid", CERTIFICATE_ERROR_BAD_PARAMETER,
                   "Invalid parameter for validating file signature");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // Validity comes first, so the signing time is read only from a signature that has already
    // passed.
    long rc = checkValidity(path, signer, originalName);
    if (rc != 0) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::checkValidity", rc, "file (%s)", path);
        return rc;
    }
    unsigned long long timestamp = 0;
    rc = GetTimestamp(path, timestamp);
    if (rc != 0) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::GetTimestamp", rc, "file (%s)", path);
        return rc;
    }
    rc = checkKillDate(path, killDate, timestamp);
    if (rc != 0) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::checkKillDate", rc, "file (%s)", path);
        return rc;
    }
    // The version cannot be checked here, so asking for it fails even when all the checks above
    // passed; callers must pass null to succeed.
    if (version != nullptr) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::IsValid", VERIFY_FILE_SIGNATURE_ERROR_NOT_IMPLEMENTED,
                   "File version check not implemented on this platform.");
        return VERIFY_FILE_SIGNATURE_ERROR_NOT_IMPLEMENTED;
    }
    HVX_LOG_DEBUG('I', "Code-signing verification succeeded. File (%s)", path);
    return 0;
}

long CVerifyFileSignatureMac::IsValid(const char* path, std::vector<const char*> signers, unsigned long long killDate,
                                      const char* originalName, const char* version)
{
    return IsValidForEachSigner(path, signers, killDate, originalName, version);
}

long CVerifyFileSignatureMac::GetTimestamp(const char* path, unsigned long long& timestamp)
{
    // Cleared first, so the caller reads 0 after any failure.
    timestamp = 0;
    if (path == nullptr) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::GetTimestamp", CERTIFICATE_ERROR_BAD_PARAMETER, nullptr);
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    auto_cfref<CFDictionaryRef> information;
    long rc = getSigningInfo(path, &information.ref());
    if (rc != 0) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::getSigningInfo", rc, "File (%s)", path);
        // The more detailed code goes to the log only; callers get this one for any failure to
        // read the signing information.
        return CERTIFICATE_ERROR_BAD_HANDLE;
    }
    // The date is borrowed from the dictionary and must not be released or used after information
    // goes out of scope.
    const auto when = static_cast<CFDateRef>(CFDictionaryGetValue(information.get(), kSecCodeInfoTimestamp));
    if (when == nullptr) {
        HVX_LOG_RC('E', "CFDictionaryGetValue", CERTIFICATE_ERROR_NO_TIMESTAMP,
                   "Failed to find the timestamp in the signature");
        return CERTIFICATE_ERROR_NO_TIMESTAMP;
    }
    // CFDate counts seconds from the start of 2001, so the offset of 978307200 moves it to 1970.
    // An absolute time of 0.9 becomes 978307200.9 and is cut to 978307200, whole seconds like the
    // kill date.
    const double seconds = std::trunc(CFDateGetAbsoluteTime(when) + kCFAbsoluteTimeIntervalSince1970);
    // Converting a negative double to an unsigned type is undefined, so times before 1970 become
    // 0, which checkKillDate then refuses because its kill date is at least 1.
    timestamp = seconds > 0 ? static_cast<unsigned long long>(seconds) : 0;
    return 0;
}

long CVerifyFileSignatureMac::checkValidity(const char* path, const char* signer, const char* identifier)
{
    // The requirement is a record compared field by field, so a signer or
    // identifier can never change what the requirement says.
    HvxSecRequirementFields fields;
    // A null signer or identifier leaves its field as the record starts out, so neither pointer is
    // turned into a string unchecked.
    if (signer != nullptr)
        fields.teamIdentifier = signer;
    if (identifier != nullptr)
        fields.identifier = identifier;

    auto_cfref<SecStaticCodeRef> code;
    if (copySecStaticCodeFromPath(path, &code.ref()) != 0) {
        HVX_LOG_RC('E', "copySecStaticCodeFromPath FAILED", CERTIFICATE_ERROR_BAD_HANDLE, "File (%s)", path);
        return CERTIFICATE_ERROR_BAD_HANDLE;
    }
    auto_cfref<SecRequirementRef> requirement;
    OSStatus status = HvxSecRequirementCreate(fields, &requirement.ref());
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecRequirementCreateWithString FAILED", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED, "(%d)",
                   static_cast<int>(status));
        return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
    }
    // This one call checks both the signature and the requirement. The status tells which of them
    // failed, but only the log shows it: the caller gets the same code for a changed file and for
    // a wrong team.
    status = SecStaticCodeCheckValidity(code.get(), kValidityFlags, requirement.get());
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecStaticCodeCheckValidity FAILED", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED, "(%d) %s",
                   static_cast<int>(status), RefusalText(path, status).c_str());
        return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
    }
    return 0;
}

long CVerifyFileSignatureMac::checkKillDate(const char* path, unsigned long long killDate,
                                            unsigned long long timestamp)
{
    if (path == nullptr || killDate == 0) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::checkKillDate", CERTIFICATE_ERROR_BAD_PARAMETER,
                   "Invalid parameter for checking the kill date.");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // A signing time equal to the kill date passes: with a kill date of 1000, 1000 is accepted and
    // 999 is refused.
    if (timestamp < killDate) {
        HVX_LOG_RC('E', "CVerifyFileSignatureMac::checkKillDate", CERTIFICATE_ERROR_INVALID_TIMESTAMP,
                   "Time stamp on the file %s is earlier than the kill date.", path);
        return CERTIFICATE_ERROR_INVALID_TIMESTAMP;
    }
    return 0;
}

// On success the caller owns the reference placed in code and must release it; both callers here
// do so through auto_cfref.
long CVerifyFileSignatureMac::copySecStaticCodeFromPath(const char* path, SecStaticCodeRef* code)
{
    if (path == nullptr || code == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    *code = nullptr;
    // Yields null when the path is not valid UTF-8, so such a file is refused before it is opened.
    auto_cfref<CFStringRef> text(CFStringCreateWithCString(nullptr, path, kCFStringEncodingUTF8));
    if (text.get() == nullptr) {
        HVX_LOG_RC('E', "CFStringCreateWithCString", CERTIFICATE_ERROR_NULL_POINTER, "File (%s)", path);
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    // The last argument says the path is not a directory.
    auto_cfref<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, text.get(), kCFURLPOSIXPathStyle, false));
    if (url.get() == nullptr) {
        HVX_LOG_RC('E', "CFURLCreateWithFileSystemPath", CERTIFICATE_ERROR_NULL_POINTER, "File (%s)", path);
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    const OSStatus status = SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code);
    // A success status with a null object counts as a failure too, so callers can use the object
    // after a 0 without testing it.
    if (status != errSecSuccess || *code == nullptr) {
        HVX_LOG_RC('E', "SecStaticCodeCreateWithPath", CERTIFICATE_ERROR_BAD_HANDLE, "(%d) File (%s)",
                   static_cast<int>(status), path);
        return CERTIFICATE_ERROR_BAD_HANDLE;
    }
    return 0;
}

long CVerifyFileSignatureMac::getSigningInfo(const char* path, CFDictionaryRef* information)
{
    auto_cfref<SecStaticCodeRef> code;
    long rc = copySecStaticCodeFromPath(path, &code.ref());
    if (rc != 0) {
        HVX_LOG_RC('E', "copySecStaticCodeFromPath FAILED", CERTIFICATE_ERROR_BAD_HANDLE, "File (%s)", path);
        return CERTIFICATE_ERROR_BAD_HANDLE;
    }
    // A Copy call: the dictionary belongs to the caller, which GetTimestamp hands to auto_cfref.
    const OSStatus status = SecCodeCopySigningInformation(code.get(), kInformationFlags, information);
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecCodeCopySigningInformation", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED, "(%d) File (%s)",
                   static_cast<int>(status), path);
        return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
    }
    return 0;
}

// Takes the first policy the search yields. The policy stays null unless 0 is returned, and the
// caller then has to release it.
long CVerifyFileSignatureMac::getSecurityPolicy(const char*, SecPolicyRef& policy)
{
    policy = nullptr;
    auto_cfref<SecPolicySearchRef> search;
    OSStatus status = SecPolicySearchCreate(CSSM_CERT_X_509v3, &CSSMOID_APPLE_X509_BASIC, nullptr, &search.ref());
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecPolicySearchCreate", CERTIFICATE_ERROR_PROVIDER_ERROR, "(%d)", static_cast<int>(status));
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    SecPolicyRef found = nullptr;
    status = SecPolicySearchCopyNext(search.get(), &found);
    if (status != errSecSuccess || found == nullptr) {
        // Until it is assigned to the output parameter the policy is still owned here, so this
        // path has to release it.
        if (found != nullptr)
            CFRelease(found);
        HVX_LOG_RC('E', "SecPolicySearchCopyNext", CERTIFICATE_ERROR_PROVIDER_ERROR, "(%d)",
                   static_cast<int>(status));
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    policy = found;
    return 0;
}

/*
 * Checks that a regular file matches a signature file, normally kept beside it, and reports who
 * signed it. The signature is a CMS message whose content is a small text manifest with an
 * identifier and the file's SHA-256. ReadSignature verifies the message and fills a Signature,
 * CheckDigest compares the file with the manifest, and CheckTrust judges the signer's chain.
 * SecStaticCodeCheckValidity runs these in that order and applies the requirement last, while
 * SecCodeCopySigningInformation stops after ReadSignature. Both read the signature file afresh on
 * each call.
 */
#include "platform/SecStaticCode.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/CFDate.h"
#include "platform/PosixFile.h"
#include "platform/SecRuntime.h"
#include "platform/SecTrust.h"

// The signature path is settled at creation, but the file's path is opened again at each check.
// When path names a descriptor such as /proc/self/fd/7, that descriptor has to stay open until the
// check is over.
struct HvxSecStaticCode : HvxCFObject {
    HvxSecStaticCode(std::string file, std::string signatureFile)
        : HvxCFObject(SecStaticCodeGetTypeID()), path(std::move(file)), signaturePath(std::move(signatureFile))
    {
    }
    const std::string path;
    const std::string signaturePath;
};

struct HvxSecRequirement : HvxCFObject {
    explicit HvxSecRequirement(HvxSecRequirementFields values)
        : HvxCFObject(SecRequirementGetTypeID()), fields(std::move(values))
    {
    }
    const HvxSecRequirementFields fields;
};

namespace {

// Far larger than a signature with its chain.
constexpr size_t kMaxSignatureSize = 1024 * 1024;
// SecStaticCodeCheckValidity accepts these bits without changing what it checks; a bit outside the
// set gives errSecCSInvalidFlags.
constexpr SecCSFlags kValidityFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;
constexpr SecCSFlags kInformationFlags =
    kSecCSInternalInformation | kSecCSSigningInformation | kSecCSRequirementInformation;

// A signature read from its file, its own integrity checked.
struct Signature {
    CmsPtr cms;
    X509Ptr signer;
    X509StackPtr certificates;
    std::string identifier;
    // Holds 32 bytes after a successful ParseManifest, one for each pair of the 64 hex digits.
    std::vector<unsigned char> sha256;
    bool hasTeam = false;
    std::string team;
    bool hasTime = false;
    long long signingTime = 0;
};

const HvxSecStaticCode* CodeOf(SecStaticCodeRef code)
{
    return HvxCFCast<HvxSecStaticCode>(code, SecStaticCodeGetTypeID());
}

// Gives 0 to 15, or -1 for a character that is no hex digit; both letter cases are accepted.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "identifier=<1 to 255 of A-Z a-z 0-9 . _ ->\nsha256=<64 hex digits>\n", nothing else.
bool ParseManifest(const std::string& text, Signature& signature)
{
    static const std::string kIdentifier = "identifier=";
    // Starts with the newline that ends the identifier line, so rest is cut at end and not one
    // past it.
    static const std::string kDigest = "\nsha256=";
    if (text.compare(0, kIdentifier.size(), kIdentifier) != 0)
        return false;
    const size_t end = text.find('\n', kIdentifier.size());
    if (end == std::string::npos || end == kIdentifier.size() || end - kIdentifier.size() > 255)
        return false;
    // The signature is filled while parsing, so after a false return it may hold part of a
    // manifest and must not be used.
    signature.identifier = text.substr(kIdentifier.size(), end - kIdentifier.size());
    for (char c : signature.identifier)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    const std::string rest = text.substr(end);
    // The exact size rules out trailing data: 8 characters of label, 64 digits and the final
    // newline make 73.
    if (rest.size() != kDigest.size() + 64 + 1 || rest.compare(0, kDigest.size(), kDigest) != 0 || rest.back() != '\n')
        return false;
    for (size_t i = kDigest.size(); i < kDigest.size() + 64; i += 2) {
        const int high = HexDigit(rest[i]);
        const int low = HexDigit(rest[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The pair "a7" gives 10 * 16 + 7 = 167.
        signature.sha256.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

// Relies on ReadSignature having established that there is exactly one signer. The time is
// optional: if it is missing or cannot be converted, hasTime stays false and reading the signature
// still succeeds.
void ReadSigningTime(Signature& signature)
{
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(signature.cms.get()), 0);
    // Looked up among the signed attributes, so the signature covers the time.
    const int index = CMS_signed_get_attr_by_NID(info, NID_pkcs9_signingTime, -1);
    X509_ATTRIBUTE* attribute = index >= 0 ? CMS_signed_get_attr(info, index) : nullptr;
    ASN1_TYPE* value = attribute != nullptr ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    struct tm when {};
    // OpenSSL uses one string struct for both time types, so the generalizedtime member of the
    // union serves for UTCTime too.
    if (value == nullptr || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME) ||
        ASN1_TIME_to_tm(value->value.generalizedtime, &when) != 1)
        return;
    signature.hasTime = true;
    // The broken-down time is UTC; mktime would shift it by the local zone.
    signature.signingTime = static_cast<long long>(timegm(&when));
}

// Takes the first organizational unit of the signer's subject as the team. A unit that is present
// but empty sets hasTeam with an empty team, which is not the same as having none.
void ReadTeam(Signature& signature)
{
    X509_NAME* subject = X509_get_subject_name(signature.signer.get());
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    X509_NAME_ENTRY* entry = index >= 0 ? X509_NAME_get_entry(subject, index) : nullptr;
    unsigned char* text = nullptr;
    const int length = entry != nullptr ? ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(entry)) : -1;
    if (length >= 0) {
        signature.hasTeam = true;
        signature.team.assign(reinterpret_cast<char*>(text), static_cast<size_t>(length));
    }
    // ASN1_STRING_to_UTF8 allocates the text; without an entry it is still null, which
    // OPENSSL_free accepts.
    OPENSSL_free(text);
}

// Reads the code's signature file and checks that it signs its manifest.
OSStatus ReadSignature(const HvxSecStaticCode& code, Signature& signature)
{
    std::vector<unsigned char> bytes;
    const int rc = ReadWholeFile(code.signaturePath, bytes, kMaxSignatureSize);
    // Only a missing file counts as unsigned; any other read error is reported as an invalid
    // signature.
    if (rc == ENOENT)
        return errSecCSUnsigned;
    if (rc != 0)
        return errSecCSSignatureInvalid;
    const unsigned char* next = bytes.data();
    signature.cms.reset(d2i_CMS_ContentInfo(nullptr, &next, static_cast<long>(bytes.size())));
    ASN1_OCTET_STRING** content = signature.cms ? CMS_get0_content(signature.cms.get()) : nullptr;
    // The manifest has to travel inside the message, so one without content is refused, as is one
    // with no signer or several.
    if (!signature.cms || OBJ_obj2nid(CMS_get0_type(signature.cms.get())) != NID_pkcs7_signed ||
        content == nullptr || *content == nullptr ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(signature.cms.get())) != 1) {
        // Errors left in OpenSSL's per-thread queue could be mistaken for those of a later,
        // unrelated call.
        ERR_clear_error();
        return errSecCSSignatureInvalid;
    }
    // The signer's chain is the trust evaluation's; here only the signature.
    BioPtr manifest(BIO_new(BIO_s_mem()));
    // The verified content is written to manifest, and the parsing below reads those bytes.
    // CMS_BINARY keeps them as they are, without text conversion of line ends.
    if (!manifest || CMS_verify(signature.cms.get(), nullptr, nullptr, nullptr, manifest.get(),
                                CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        ERR_clear_error();
        return errSecCSSignatureFailed;
    }
    // The stack is the caller's, its certificates the CMS object's.
    X509ShallowStackPtr signers(CMS_get0_signers(signature.cms.get()));
    X509* signer = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (signer == nullptr) {
        ERR_clear_error();
        return errSecCSSignatureInvalid;
    }
    // CMS_get0_signers only lends the certificate, so signer needs a reference of its own.
    X509_up_ref(signer);
    signature.signer.reset(signer);
    signature.certificates.reset(CMS_get1_certs(signature.cms.get()));
    char* data = nullptr;
    // The pointer leads into memory owned by the BIO, so the text is copied into a std::string for
    // parsing.
    const long length = BIO_get_mem_data(manifest.get(), &data);
    if (length <= 0 || !ParseManifest(std::string(data, static_cast<size_t>(length)), signature))
        return errSecCSSignatureInvalid;
    ReadSigningTime(signature);
    ReadTeam(signature);
    // The optional lookups above may leave errors behind even though the read succeeded.
    ERR_clear_error();
    return errSecSuccess;
}

// Whether the file's SHA-256 is digest.
OSStatus CheckDigest(const std::string& path, const std::vector<unsigned char>& digest)
{
    CScopedFd fd;
    if (OpenForReading(path, fd) != 0)
        return errSecCSStaticCodeNotFound;
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return errSecInternalComponent;
    // Hashing in 64 KiB pieces keeps memory use the same whatever the file's size.
    std::vector<unsigned char> chunk(65536);
    for (;;) {
        const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
        // A signal interrupted the read before any data arrived, so nothing is lost by trying
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errSecCSSignatureFailed;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(n)) != 1)
            return errSecInternalComponent;
    }
    unsigned char actual[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), actual, &length) != 1)
        return errSecInternalComponent;
    if (std::vector<unsigned char>(actual, actual + length) != digest)
        return errSecCSSignatureFailed;
    return errSecSuccess;
}

// Whether the signer chains to a code-signing anchor, at the signing time.
OSStatus CheckTrust(const Signature& signature)
{
    HvxSecTrustInput input;
    input.policy = kHvxSecPolicyCodeSigning;
    // The signer goes first. The message's own list can contain it as well, and the comparison
    // below keeps it from being added twice.
    input.certificates.push_back(HvxSecDerOf(signature.signer.get()));
    for (int i = 0; i < sk_X509_num(signature.certificates.get()); ++i) {
        std::vector<unsigned char> der = HvxSecDerOf(sk_X509_value(signature.certificates.get(), i));
        if (der != input.certificates.front())
            input.certificates.push_back(std::move(der));
    }
    // Without a signing time, verifyTime keeps the default of HvxSecTrustInput.
    if (signature.hasTime)
        input.verifyTime = signature.signingTime;
    HvxSecTrustOutcome outcome;
    HvxSecTrustEvaluateChain(input, outcome);
    // A successful evaluation status is not enough: the result must also be proceed or
    // unspecified, and any other outcome becomes errSecCSSignatureUntrusted.
    const bool trusted = outcome.evaluateStatus == errSecSuccess &&
                         (outcome.result == kSecTrustResultProceed || outcome.result == kSecTrustResultUnspecified);
    if (!trusted)
        return errSecCSSignatureUntrusted;
    return errSecSuccess;
}

} // namespace

// Tells where the signature of path is looked for. An ordinary path just gets .sig appended; a
// descriptor path such as /dev/fd/7 is first resolved through its link. An empty string means that
// the descriptor led to no usable file name.
std::string HvxSecCodeSignaturePath(const std::string& path)
{
    // A launcher checks the very descriptor it will run; the signature lies
    // beside the file that descriptor was opened from.
    static const char* const kDescriptorFolders[] = {"/proc/self/fd/", "/dev/fd/"};
    for (const char* folder : kDescriptorFolders) {
        const size_t length = strlen(folder);
        // Only a folder followed by digits alone counts as a descriptor; /dev/fd/ or /dev/fd/7x is
        // handled as an ordinary path.
        if (path.compare(0, length, folder) != 0 || path.size() == length ||
            path.find_first_not_of("0123456789", length) != std::string::npos)
            continue;
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), PATH_MAX);
        // Links of pipes and sockets read like pipe:[123], without a leading slash. readlink adds
        // no NUL, so the text is bounded by n below.
        if (n <= 0 || target[0] != '/')
            return std::string();
        const std::string_view link(target.data(), static_cast<size_t>(n));
        // A sealed in-memory copy (only this process makes one) named after
        // the file it copies takes that file's signature: the copy is what is
        // checked, and the signature has to match it.
        static constexpr std::string_view kSealedPrefix = "/memfd:/";
        static constexpr std::string_view kSealedSuffix = " (deleted)";
        // Both ends are cut, but the slash that closes the prefix stays: "/memfd:/opt/app
        // (deleted)" has 25 characters, so substr starts at 7 and takes 25 - 8 + 1 - 10 = 8,
        // giving /opt/app.sig.
        if (link.starts_with(kSealedPrefix) && link.ends_with(kSealedSuffix))
            return std::string(link.substr(kSealedPrefix.size() - 1,
                                           link.size() - kSealedPrefix.size() + 1 - kSealedSuffix.size())) +
                   ".sig";
        // Other in-memory files carry no path on disk that a signature could lie beside.
        if (link.starts_with("/memfd:"))
            return std::string();
        return std::string(link) + ".sig";
    }
    return path + ".sig";
}

// The folder's path is returned either way; holdsAnchors is true only if the folder passes its
// check, can be read and yields at least one certificate.
std::string HvxSecCodeSigningAnchorFolder(bool& holdsAnchors)
{
    const CKeychainFolder folder = HvxSecCodeSigningAnchors();
    std::vector<X509Ptr> anchors;
    holdsAnchors = folder.Check() == errSecSuccess &&
                   folder.ReadCertificateFiles("", anchors) == errSecSuccess && !anchors.empty();
    return folder.Path();
}

CFTypeID SecStaticCodeGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

CFTypeID SecRequirementGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

// Accepts only a regular file, after following symbolic links. A missing signature is no failure
// here; it shows up as errSecCSUnsigned when validity is checked.
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode)
{
    if (path == nullptr || staticCode == nullptr)
        return errSecCSObjectRequired;
    *staticCode = nullptr;
    if (flags != kSecCSDefaultFlags)
        return errSecCSInvalidFlags;
    CFStringRef text = CFURLCopyFileSystemPath(path, kCFURLPOSIXPathStyle);
    const std::string file = HvxCFStringText(text);
    CFRelease(text);
    struct stat info;
    if (file.empty() || stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return errSecCSStaticCodeNotFound;
    *staticCode = new HvxSecStaticCode(file, HvxSecCodeSignaturePath(file));
    return errSecSuccess;
}

// The new object keeps its own copy of the fields, so the caller's may change or go away
// afterwards.
OSStatus HvxSecRequirementCreate(const HvxSecRequirementFields& fields, SecRequirementRef* requirement)
{
    if (requirement == nullptr)
        return errSecCSObjectRequired;
    *requirement = new HvxSecRequirement(fields);
    return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags, SecRequirementRef requirement)
{
    if (staticCode == nullptr)
        return errSecCSObjectRequired;
    const HvxSecStaticCode* code = CodeOf(staticCode);
    const HvxSecRequirement* wanted = HvxCFCast<HvxSecRequirement>(requirement, SecRequirementGetTypeID());
    // A null wanted can mean no requirement or an object of another type; looking at requirement
    // itself tells the two apart.
    if (code == nullptr || (requirement != nullptr && wanted == nullptr))
        return errSecCSInvalidObjectRef;
    if ((flags & ~kValidityFlags) != 0)
        return errSecCSInvalidFlags;
    Signature signature;
    // The first failure decides the status. The digest is compared only after the message that
    // carries it has been verified.
    OSStatus status = ReadSignature(*code, signature);
    if (status == errSecSuccess)
        status = CheckDigest(code->path, signature.sha256);
    if (status == errSecSuccess)
        status = CheckTrust(signature);
    if (status != errSecSuccess || wanted == nullptr)
        return status;
    const HvxSecRequirementFields& fields = wanted->fields;
    // An unset field demands nothing; a demanded team fails for a signer that has none.
    if (fields.teamIdentifier && (!signature.hasTeam || signature.team != *fields.teamIdentifier))
        return errSecCSReqFailed;
    if (fields.identifier && signature.identifier != *fields.identifier)
        return errSecCSReqFailed;
    return errSecSuccess;
}

OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags, CFDictionaryRef* information)
{
    if (code == nullptr || information == nullptr)
        return errSecCSObjectRequired;
    *information = nullptr;
    const HvxSecStaticCode* object = CodeOf(code);
    if (object == nullptr)
        return errSecCSInvalidObjectRef;
    if ((flags & ~kInformationFlags) != 0)
        return errSecCSInvalidFlags;
    Signature signature;
    // The file's digest and the signer's trust are not checked here, so success does not say that
    // the file matches or that its signer is accepted.
    const OSStatus status = ReadSignature(*object, signature);
    CFMutableDictionaryRef info =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // An unsigned file is a success with an empty dictionary; callers can tell it by the missing
    // identifier.
    if (status == errSecCSUnsigned) {
        *information = info;
        return errSecSuccess;
    }
    if (status != errSecSuccess) {
        CFRelease(info);
        return status;
    }
    CFStringRef identifier = CFStringCreateWithCString(nullptr, signature.identifier.c_str(), kCFStringEncodingUTF8);
    CFDictionarySetValue(info, kSecCodeInfoIdentifier, identifier);
    // The dictionary retained the value through its callbacks, so the local reference is dropped;
    // the same holds for the values below.
    CFRelease(identifier);
    if (signature.hasTeam) {
        if (CFStringRef team = CFStringCreateWithCString(nullptr, signature.team.c_str(), kCFStringEncodingUTF8)) {
            CFDictionarySetValue(info, kSecCodeInfoTeamIdentifier, team);
            CFRelease(team);
        }
    }
    if (signature.hasTime) {
        // CFAbsoluteTime counts seconds from the start of 2001, not 1970: a signing time of
        // 978307260 becomes 978307260 - 978307200 = 60.
        CFDateRef when = CFDateCreate(nullptr, static_cast<CFAbsoluteTime>(signature.signingTime) -
                                                   kCFAbsoluteTimeIntervalSince1970);
        CFDictionarySetValue(info, kSecCodeInfoTimestamp, when);
        CFRelease(when);
    }
    *information = info;
    return errSecSuccess;
}

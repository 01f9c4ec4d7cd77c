#pragma once
// Security stand-in: static code signatures. A program is signed by a
// detached signature beside it, "<program>.sig": a DER CMS SignedData (made
// by `openssl cms -sign -binary -nodetach -outform DER`, see scripts/codesign)
// whose content is the manifest
//     identifier=<identifier>\n
//     sha256=<SHA-256 of the program's bytes, hexadecimal>\n
// signed by a code-signing certificate (extended key usage code signing)
// whose subject organisational unit is the signer's team identifier, with the
// intermediates it needs. The CMS signingTime attribute is the signature's
// timestamp. A signature is trusted only through the install's code-signing
// anchors (SecBase.h), never the machine's CA certificates or the system
// keychain's anchors, and the chain is checked at the signing time when there
// is one.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/CFDictionary.h"
#include "platform/CFURL.h"
#include "platform/SecBase.h"

// Status codes of the code-signing calls.
enum : OSStatus {
    errSecCSUnimplemented = -67072,
    errSecCSInvalidObjectRef = -67071,
    errSecCSInvalidFlags = -67070,
    errSecCSObjectRequired = -67069,
    errSecCSStaticCodeNotFound = -67068,
    // No signature beside the program.
    errSecCSUnsigned = -67062,
    // The signature does not match the program (or itself).
    errSecCSSignatureFailed = -67061,
    // The signature file is no signature of this kind.
    errSecCSSignatureInvalid = -67060,
    // The signer does not chain to a code-signing anchor.
    errSecCSSignatureUntrusted = -67059,
    // The signature is sound but not the one the requirement names.
    errSecCSReqFailed = -67050,
};

typedef uint32_t SecCSFlags;
enum : SecCSFlags {
    kSecCSDefaultFlags = 0,
    // Validity checks (the stand-in checks the one signature a program has,
    // however these are set).
    kSecCSCheckAllArchitectures = 1u << 0,
    kSecCSCheckNestedCode = 1u << 3,
    kSecCSStrictValidate = 1u << 4,
    // What the signing information holds (all of it, however these are set).
    kSecCSInternalInformation = 1u << 0,
    kSecCSSigningInformation = 1u << 1,
    kSecCSRequirementInformation = 1u << 2,
};

struct HvxSecStaticCode;
struct HvxSecRequirement;
typedef const HvxSecStaticCode* SecStaticCodeRef;
typedef SecStaticCodeRef SecCodeRef;
typedef const HvxSecRequirement* SecRequirementRef;

// Keys of the signing information.
#define kSecCodeInfoIdentifier CFSTR("identifier")
#define kSecCodeInfoTeamIdentifier CFSTR("teamid")
// The signing time, a CFDate.
#define kSecCodeInfoTimestamp CFSTR("timestamp")

CFTypeID SecStaticCodeGetTypeID();
CFTypeID SecRequirementGetTypeID();

// The code at path, a regular file (errSecCSStaticCodeNotFound otherwise).
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);

// What a signature must be, compared field by field: anchored in the
// install's code-signing anchors (the only anchor set there is), and, when
// given, the leaf's subject organisational unit equal to teamIdentifier and
// the manifest's identifier equal to identifier (exactly, case counts).
struct HvxSecRequirementFields {
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> identifier;
};
OSStatus HvxSecRequirementCreate(const HvxSecRequirementFields& fields, SecRequirementRef* requirement);

// Whether staticCode carries a sound signature that meets requirement (when
// not null): errSecCSUnsigned, errSecCSSignatureInvalid, errSecCSSignatureFailed
// (a changed program or manifest), errSecCSSignatureUntrusted, errSecCSReqFailed.
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags, SecRequirementRef requirement);
// The signing information, retained for the caller: identifier, team
// identifier and timestamp (each only when the signature has it; an unsigned
// program gives an empty dictionary). The signature's integrity is checked,
// not its trust: errSecCSSignatureInvalid or errSecCSSignatureFailed.
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags, CFDictionaryRef* information);

// The name of the signature file of the program at path. For a descriptor
// path (/proc/self/fd/N, /dev/fd/N) it lies beside the file the descriptor
// was opened from; empty when that cannot be told.
std::string HvxSecCodeSignaturePath(const std::string& path);

// The folder of the install's code-signing anchors, and whether it holds any
// anchor that can be read: without one no signature is trusted, which a
// refusal should say rather than blame the program.
std::string HvxSecCodeSigningAnchorFolder(bool& holdsAnchors);

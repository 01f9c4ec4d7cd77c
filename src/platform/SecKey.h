#pragma once
// Security stand-in: private keys (RSA and EC) and signing of a digest the
// caller has computed. The algorithms name the digest the data must be: its
// length must be the digest's (20, 32, 48 or 64 bytes).
#include "platform/CFData.h"
#include "platform/CFError.h"
#include "platform/SecBase.h"

typedef CFStringRef SecKeyAlgorithm;
// RSA, PKCS #1 v1.5 padding over a DigestInfo of the named digest.
#define kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1 CFSTR("algid:sign:RSA:digest-PKCS1v15:SHA1")
#define kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 CFSTR("algid:sign:RSA:digest-PKCS1v15:SHA256")
#define kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384 CFSTR("algid:sign:RSA:digest-PKCS1v15:SHA384")
#define kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512 CFSTR("algid:sign:RSA:digest-PKCS1v15:SHA512")
// RSA, PSS padding with MGF1 of the named digest and a salt as long as it.
#define kSecKeyAlgorithmRSASignatureDigestPSSSHA256 CFSTR("algid:sign:RSA:digest-PSS:SHA256")
#define kSecKeyAlgorithmRSASignatureDigestPSSSHA384 CFSTR("algid:sign:RSA:digest-PSS:SHA384")
#define kSecKeyAlgorithmRSASignatureDigestPSSSHA512 CFSTR("algid:sign:RSA:digest-PSS:SHA512")
// ECDSA; the signature is the DER ECDSA-Sig-Value of X9.62.
#define kSecKeyAlgorithmECDSASignatureDigestX962SHA256 CFSTR("algid:sign:ECDSA:digest-X962:SHA256")
#define kSecKeyAlgorithmECDSASignatureDigestX962SHA384 CFSTR("algid:sign:ECDSA:digest-X962:SHA384")
#define kSecKeyAlgorithmECDSASignatureDigestX962SHA512 CFSTR("algid:sign:ECDSA:digest-X962:SHA512")

typedef CFIndex SecKeyOperationType;
enum : SecKeyOperationType {
    kSecKeyOperationTypeSign = 0,
    kSecKeyOperationTypeVerify = 1,
    kSecKeyOperationTypeEncrypt = 2,
    kSecKeyOperationTypeDecrypt = 3,
    kSecKeyOperationTypeKeyExchange = 4,
};

CFTypeID SecKeyGetTypeID();
// Only signing is offered: every RSA algorithm for an RSA key, every ECDSA
// algorithm for an EC key.
Boolean SecKeyIsAlgorithmSupported(SecKeyRef key, SecKeyOperationType operation, SecKeyAlgorithm algorithm);
// The signature of the digest dataToSign, retained for the caller; null with
// *error (when given) set to an error of domain kCFErrorDomainOSStatus
// (errSecParam for a digest of the wrong length, errSecUnsupportedAlgorithm,
// errSecInternalComponent when the key cannot sign).
CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign, CFErrorRef* error);

#pragma once
// Stateless helpers over OpenSSL's certificate objects: names and their
// texts, key usages, DER conversion, digests and signature forms, chains,
// validity times, key sizes and PKCS#12 re-packing.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "crypto/CertificateTypes.h"

class CCertificate;
class COpenSSLCertificate;

class COpenSSLCertUtils {
public:
    // The one-line form of every subject and issuer text: OpenSSL's one-line
    // form without spaces around "=".
    static constexpr unsigned long ONE_LINE_NAME_FLAGS = 0x2031F;

    // Names and texts.
    // The next attribute of nid after position (-1 starts at the beginning);
    // position receives its index, text its value in UTF-8 up to any NUL.
    static long GetDistNameStringByNID(const X509_NAME* name, int nid, std::string& text, int& position);
    static long GetDistNameListByNID(const X509_NAME* name, int nid, std::list<std::string>& values);
    static long GetDistNameListByNID(const X509* certificate, int nid, std::list<std::string>& values);
    static long GetX509NameString(const X509_NAME* name, unsigned long flags, std::string& text);
    static long GetX509NameString(unsigned int length, const unsigned char* der, std::string& text);
    static long GetCNList(const X509* certificate, std::list<std::string>& names);

    // Key usage and extended key usage.
    static long GetKUFromCert(const X509* certificate, unsigned long& bits);
    static long GetEKUFromCert(const X509* certificate, std::list<std::string>& usages);
    static long VerifyKeyUsage(const X509* certificate, const std::string& rule);
    static long VerifyExtKeyUsage(const X509* certificate, const std::string& rule, bool matchAll);

    // Encodings and objects.
    // Replaces object (which must exist) with the decoded certificate; on a
    // failure object is untouched.
    static long GetX509FromDER(unsigned int length, const unsigned char* der, X509*& object);
    // bytes: a new[] array the caller releases with delete[].
    static long GetDERFromX509(const X509* object, unsigned int& length, unsigned char*& bytes);
    static long CreateX509Stack(STACK_OF(X509)*& stack);
    // Pushes each DER that decodes, in order; the others are skipped.
    static long AddToX509Stack(const std::list<std::vector<unsigned char>>& ders, STACK_OF(X509)* stack);
    static long FreeX509Stack(STACK_OF(X509)*& stack);
    static long ChangeCSPName(unsigned int length, const unsigned char* pkcs12, const char* password,
                              const std::string& providerName, std::vector<unsigned char>& bytes);

    // Digests and signatures.
    static int HashEnumToOpenSSLNid(eHashAlg algorithm, eCertKeyType keyType);
    static const EVP_MD* HashEnumToOpenSSLMD(eHashAlg algorithm, eCertKeyType keyType);
    static long GetX509SIGFromHashInfo(unsigned int length, const unsigned char* digest, eHashAlg algorithm,
                                       std::vector<unsigned char>& bytes);
    static long GetDigestNidFromSigAlgNid(int signatureNid, int& digestNid);
    static long GetDigest(const X509* certificate, const EVP_MD*& digest);
    static long VerifyDigest(const X509* certificate, const std::list<int>& allowedDigestNids);
    static long AdjustECDSADigest(std::vector<unsigned char>& digest, unsigned int keyBits, eHashAlg algorithm);
    static long GetECDSASigFromRawSig(const std::vector<unsigned char>& raw, std::vector<unsigned char>& der);
    static long GetRawSigFromECDSASig(unsigned int keyBits, const std::vector<unsigned char>& der,
                                      std::vector<unsigned char>& raw);

    // Chains, dates and keys.
    // The certificate and its issuers found in pool, as duplicates owned by
    // chain. A pool whose certificates issue each other in a cycle ends the
    // walk where it would come back to a certificate already on the chain.
    static long GetCertChain(const X509* certificate, STACK_OF(X509)* pool, STACK_OF(X509)* chain);
    static long IsSelfSigned(const X509* certificate, bool& selfSigned);
    static X509* FindIssuer(STACK_OF(X509)* pool, const X509* certificate);
    static long VerifyCertName(const X509* certificate, const std::string& serverName);
    static long VerifyCertDate(const X509* certificate);
    // -1 when time is not later than reference (now when null), 1 when later,
    // 0 for a null time or an error.
    static int CompareTime(const ASN1_TIME* time, time_t* reference);
    // Seconds since 1970 UTC; 0 for a missing or earlier time.
    static time_t ASN1_UTCTIME_get(const ASN1_TIME* time);
    static time_t TimeGM(const struct tm* time);
    // The record belongs to the calling thread: another thread's call never
    // overwrites it, the same thread's next call does.
    static struct tm* GMTime(time_t seconds);
    static long GetModulusSize(const X509* certificate, unsigned int& size);
    static long VerifyKeySize(const X509* certificate, unsigned int minimumBits);
    static long GetSubjectPublicKeyInfo(const X509* certificate, std::vector<unsigned char>& bytes);
    static long GetOCSPExtensions(const X509* certificate, std::list<std::string>& uris);

    // Over the certificate classes.
    // certificate is the caller's in every case, also after a failure.
    static long GetOpenSSLCertFromDER(unsigned int length, const unsigned char* der,
                                      COpenSSLCertificate*& certificate);
    // Decodes the certificate's DER into object, which must exist.
    static long GetX509(CCertificate* certificate, X509*& object);
    // 0 when equal; -2 for a missing certificate or object.
    static int CompareX509(const COpenSSLCertificate* first, const COpenSSLCertificate* second);

private:
    // True when a DNS alternative name or a common name of the certificate
    // holds a NUL before its last byte.
    static bool hasEmbeddedNul(const X509* certificate);
};

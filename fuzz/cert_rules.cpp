// label: crypto
// Rule texts come from client profiles; names, alternative names and template
// extensions from certificates that gateways and stores present. Each input
// goes through every rule parser as text and through the name readers as DER.
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "crypto/CCertDistName.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/CSubjectAltNameParser.h"
#include "crypto/CVerifyDistName.h"
#include "crypto/CVerifyExtKeyUsage.h"
#include "crypto/CVerifyKeyUsage.h"
#include "crypto/CVerifyServerName.h"
#include "crypto/CVerifyTemplateIdentifier.h"

namespace {
// Drives the certificate code with one input in two roles: as text for the rule parsers and name
// matchers, and as DER for the name, extension and certificate readers. The entry point runs
// Rules, ServerNames and Der in that order, and they pass nothing to each other. The text rules
// need a certificate to match against, so Fixture builds one on first use with AddExtension and
// shares it for the rest of the process; callers must not free it. Most results are dropped, and
// only wildcard matching is checked for a right answer.
void AddExtension(X509* certificate, const char* oid, const unsigned char* der, int length)
{
    // The 1 makes OpenSSL accept dotted numbers only, not object names.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, der, length);
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, value);
    X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, and the extension had already copied the object and the value,
    // so all three are still owned here and must be freed.
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(object);
}

// A certificate with every name and extension the rules look at.
X509* Fixture()
{
    // The static initialiser runs the lambda once; every later call returns the same pointer.
    static X509* certificate = [] {
        X509* made = X509_new();
        X509_NAME* subject = X509_get_subject_name(made);
        const auto add = [](X509_NAME* name, int nid, const char* value) {
            // The first -1 takes the length from the terminating NUL; the second -1 and the 0
            // append the entry as a new name component, so the order of the calls is the order in
            // the name.
            X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                       -1, 0);
        };
        add(subject, NID_organizationName, "Example Corp");
        add(subject, NID_organizationalUnitName, "Sales");
        add(subject, NID_commonName, "vpn.example.com");
        add(X509_get_issuer_name(made), NID_commonName, "Root CA");
        // dNSName *.example.com, iPAddress 192.0.2.1
        const unsigned char san[] = {0x30, 0x15, 0x82, 0x0D, '*', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                     '.', 'c', 'o', 'm', 0x87, 0x04, 192, 0, 2, 1};
        // The DER lengths must be kept in step with the content: 0x15 is 21, made of 2 + 13 bytes
        // for the DNS name and 2 + 4 for the address.
        AddExtension(made, "2.5.29.17", san, sizeof(san));
        // BMPString "Web"; SEQUENCE { OID 1.3.6.1.4.1.311.21.8.1, INTEGER 100 }
        const unsigned char name[] = {0x1E, 0x06, 0, 'W', 0, 'e', 0, 'b'};
        AddExtension(made, "1.3.6.1.4.1.311.20.2", name, sizeof(name));
        const unsigned char info[] = {0x30, 0x0F, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                      0x82, 0x37, 0x15, 0x08, 0x01, 0x02, 0x01, 0x64};
        // Here 0x0F is 15: 2 + 10 bytes for the identifier and 3 for the integer, whose value 0x64
        // is 100.
        AddExtension(made, "1.3.6.1.4.1.311.21.7", info, sizeof(info));
        return made;
    }();
    return certificate;
}

// Tries the input as the rule text of each verifier. The calls that take c_str() see the text only
// up to its first NUL, while the others get the whole string.
void Rules(const std::string& text)
{
    unsigned long bits = 0;
    (void)CVerifyKeyUsage::parseKU(text, bits);
    (void)CVerifyKeyUsage::Verify(text, 0x80A0);
    std::list<std::string> usages;
    (void)CVerifyExtKeyUsage::parseEKUs(text, usages);
    const std::list<std::string> held = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"};
    (void)CVerifyExtKeyUsage::Verify(text, held);
    (void)CVerifyExtKeyUsage::VerifyMatchOne(text, held);
    (void)CVerifyDistName::Verify(text.c_str(), Fixture());
    (void)CVerifyTemplateIdentifier::Verify(text.c_str(), Fixture());
}

// Puts the input on both sides of the name comparison: as the host checked against a fixed
// wildcard, and as the certificate name checked against a fixed host.
void ServerNames(const std::string& text)
{
    // A wildcard stands for exactly one non-empty label.
    if (CVerifyServerName::compareWildcardCertName(text, "*.example.com") == 0) {
        // Recomputes the expected answer from the first dot. "a.example.com" leaves ".example.com"
        // and is fine; "a.b.example.com" leaves ".b.example.com" and ".example.com" has its dot at
        // 0, so a match on either aborts. NUL is looked for separately because strcasecmp stops
        // there and would miss whatever follows it.
        const size_t dot = text.find('.');
        if (text.find('\0') != std::string::npos || dot == 0 || dot == std::string::npos ||
            strcasecmp(text.c_str() + dot, ".example.com") != 0)
            std::abort();
    }
    (void)CVerifyServerName::compareWildcardCertName("vpn.example.com", text);
    // The input serves as host, alternative name and common name at once, next to fixed entries.
    CSubjectAltName names;
    names.m_dnsNames = {text, "*.example.com"};
    names.m_ipAddrs = {"192.0.2.1"};
    (void)CVerifyServerName::VerifyCertName(text, names, {text});
    (void)COpenSSLCertUtils::VerifyCertName(Fixture(), text);
}

// Reads the same bytes as three structures in turn: a distinguished name, the content of an
// extension and a whole certificate. A failure in one does not keep the others from running.
void Der(const uint8_t* data, size_t size)
{
    long rc = 0;
    CCertDistName name(rc, data, static_cast<unsigned>(size));
    X509_NAME* decoded = nullptr;
    // The constructor reports through rc, so the name is asked for only when that is 0. A decoded
    // name belongs to this function.
    if (rc == 0 && name.GetName(decoded) == 0)
        X509_NAME_free(decoded);
    std::string text;
    (void)COpenSSLCertUtils::GetX509NameString(static_cast<unsigned>(size), data, text);

    // The content of a template extension.
    ASN1_OBJECT* object = OBJ_txt2obj("1.3.6.1.4.1.311.20.2", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, data, static_cast<int>(size));
    // The bytes go in as the extension's value without being parsed, so the reader below meets
    // malformed content directly.
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, value);
    (void)CVerifyTIRuleContext::getDataFromExtension(extension);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(object);

    // A whole certificate.
    X509* certificate = X509_new();
    if (COpenSSLCertUtils::GetX509FromDER(static_cast<unsigned>(size), data, certificate) == 0) {
        CSubjectAltName names;
        (void)CSubjectAltNameParser<X509>::ParseContext(names, certificate);
        (void)COpenSSLCertUtils::VerifyCertName(certificate, "vpn.example.com");
        std::list<std::string> values;
        (void)COpenSSLCertUtils::GetCNList(certificate, values);
        (void)COpenSSLCertUtils::GetEKUFromCert(certificate, values);
        unsigned long bits = 0;
        (void)COpenSSLCertUtils::GetKUFromCert(certificate, bits);
        (void)COpenSSLCertUtils::GetX509NameString(X509_get_issuer_name(certificate),
                                                   COpenSSLCertUtils::ONE_LINE_NAME_FLAGS, text);
        (void)COpenSSLCertUtils::ASN1_UTCTIME_get(X509_get0_notBefore(certificate));
        (void)COpenSSLCertUtils::VerifyCertDate(certificate);
        (void)CVerifyDistName::Verify("CN=^vpn.example.com,OU!*x,ISSUER-O=y", certificate);
        (void)CVerifyTemplateIdentifier::Verify("Web=,User,1.3.6>", certificate);
        (void)COpenSSLCertUtils::GetOCSPExtensions(certificate, values);
        STACK_OF(X509)* pool = sk_X509_new_null();
        STACK_OF(X509)* chain = sk_X509_new_null();
        // Pushing takes no reference: the pool only borrows the certificate.
        sk_X509_push(pool, certificate);
        (void)COpenSSLCertUtils::GetCertChain(certificate, pool, chain);
        // The chain is released together with its elements, the pool as a bare container. Freeing
        // the pool's elements too would release the certificate here and again at the end of the
        // function.
        sk_X509_pop_free(chain, X509_free);
        sk_X509_free(pool);
    }
    X509_free(certificate);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built with an explicit length, so NUL bytes inside the input survive and reach the matchers.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Rules(text);
    ServerNames(text);
    Der(data, size);
    return 0;
}

/*
 * Sorts the certificates a CA sends into their SCEP roles and keeps them as one bundle of copies.
 * PEM text becomes a list, the list is split by CA status and key usage, the issuing CA is picked
 * and checked, and the constructor copies the chosen certificates before the rest of the list is
 * merged in. The role getters and the find functions return pointers into the container they
 * search, so a result must not be freed or used after that container is gone. The stack helpers
 * differ in who owns a certificate afterwards, so one cannot simply replace another.
 */
#include "crypto/scep/scep_bundle.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/scep/scep_base.h"
#include "crypto/scep/scep_logging.h"

namespace {

// The key-usage extension's two bits that classify an RA certificate; a
// certificate without the extension has neither.
struct Usage {
    bool signing = false;
    bool encryption = false;
    bool General() const { return signing && encryption; }
};

Usage UsageOf(X509* cert)
{
    Usage usage;
    // X509_get_key_usage answers with every bit set when the extension is absent; without this
    // test such a certificate would count as general usage.
    if (cert == nullptr || (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0)
        return usage;
    const uint32_t bits = X509_get_key_usage(cert);
    // KU_DIGITAL_SIGNATURE is 0x80 and KU_KEY_ENCIPHERMENT is 0x20: bits of 0xA0 set both flags
    // and make General() true, while 0x80 alone leaves a pure signing certificate.
    usage.signing = (bits & KU_DIGITAL_SIGNATURE) != 0;
    usage.encryption = (bits & KU_KEY_ENCIPHERMENT) != 0;
    return usage;
}

// Purpose -1 tests no particular purpose; it makes OpenSSL parse and cache the extensions, and a
// result other than 1 means they could not be processed.
bool PurposesComputed(X509* cert) { return X509_check_purpose(cert, -1, 0) == 1; }

// The CA certificate of the list that issued and signed raCert.
X509* FindIssuer(STACK_OF(X509)* caCerts, X509* raCert)
{
    // The result is the list's own object, not a copy, which lets scep_stack_to_bundle compare two
    // issuers by pointer.
    X509* issuer = find_cert_by_subject(caCerts, X509_get_issuer_name(raCert));
    if (issuer == nullptr) {
        scep_log(SCEP_LOG_ERROR, "No issuing cert found to verify against.");
        return nullptr;
    }
    if (scep_verify_cert(issuer, raCert) != SCEP_SUCCESS) {
        scep_log(SCEP_LOG_ERROR, "Signature cert did not verify.");
        return nullptr;
    }
    return issuer;
}

// The only CA certificate of the list; null (and *failed) when there are several.
X509* OnlyCaCert(STACK_OF(X509)* caCerts, bool& failed)
{
    failed = false;
    if (sk_X509_num(caCerts) > 1) {
        scep_log(SCEP_LOG_ERROR, "Multiple cacerts provided. How do I choose?");
        failed = true;
        return nullptr;
    }
    // An empty list is not a failure: it gives null with failed still false, and the caller
    // decides whether it can go on without a CA certificate.
    return sk_X509_num(caCerts) == 1 ? sk_X509_value(caCerts, 0) : nullptr;
}

// Walks the CA's chain inside the list; problems are logged, never fatal.
// The walk is bounded by the list's size, so names that issue each other in
// a circle cannot keep it going.
void WalkChain(STACK_OF(X509)* list, X509* ca)
{
    X509* current = ca;
    // With three certificates, issuing CA, intermediate and root, steps 0 and 1 climb to the root
    // and step 2 finds it self-issued and returns, so the bound is just enough for a full chain.
    for (int step = 0; step < sk_X509_num(list); ++step) {
        if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(current)) == 0)
            return;
        X509* next = find_cert_by_subject(list, X509_get_issuer_name(current));
        if (next == nullptr) {
            scep_log(SCEP_LOG_ERROR, "CA cert is not self-signed, but no higher cert given in reply.");
            return;
        }
        if (X509_check_ca(next) == 0) {
            scep_log(SCEP_LOG_ERROR, "Next cert turns out not to be a CA cert.");
            return;
        }
        if (scep_verify_cert(next, current) != SCEP_SUCCESS) {
            scep_log(SCEP_LOG_ERROR, "current cert did not verify.");
            return;
        }
        current = next;
    }
}

// Turns counted bytes, such as the contents of a memory BIO, which carry no terminating zero, into
// a C string that the caller releases with free().
char* CopyText(const char* text, size_t length)
{
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

} // namespace

// Builds a bundle from copies, so the caller keeps ownership of the certificates passed in. Each
// of the three may be null; without an RA certificate usage stays SCEP_BUNDLE_CA_ONLY, the zero
// that calloc leaves. acceptNonCA turns the refusal of a non-CA caCert into a warning. The result
// is null on failure, with nothing left to release.
scep_cert_bundle_t* scep_cert_bundle_new_with_check_policy(X509* caCert, X509* encOrGeneralCert, X509* sigCert,
                                                           bool acceptNonCA)
{
    Usage sigUsage;
    Usage encUsage;
    if (sigCert != nullptr) {
        if (!PurposesComputed(sigCert)) {
            scep_log(SCEP_LOG_ERROR, "Could not check purpose of sigcert");
            return nullptr;
        }
        sigUsage = UsageOf(sigCert);
    }
    if (encOrGeneralCert != nullptr) {
        if (!PurposesComputed(encOrGeneralCert)) {
            scep_log(SCEP_LOG_ERROR, "Could not check purpose of enccert_or_usage");
            return nullptr;
        }
        encUsage = UsageOf(encOrGeneralCert);
    }
    if (caCert != nullptr && !PurposesComputed(caCert)) {
        scep_log(SCEP_LOG_ERROR, "Could not check purpose of cacert");
        return nullptr;
    }

    auto* bundle = static_cast<scep_cert_bundle_t*>(std::calloc(1, sizeof(scep_cert_bundle_t)));
    if (bundle == nullptr)
        return nullptr;
    bundle->certs = sk_X509_new_null();
    if (bundle->certs == nullptr) {
        std::free(bundle);
        return nullptr;
    }
    if (caCert != nullptr) {
        if (X509_check_ca(caCert) == 0) {
            if (!acceptNonCA) {
                scep_log(SCEP_LOG_ERROR, "Certificate is not a CA cert");
                scep_cert_bundle_destroy(bundle);
                return nullptr;
            }
            scep_log(SCEP_LOG_WARNING, "Certificate is not a CA cert, assuming SCEP proxy.");
        }
        // Pushed before the RA certificates, which keeps the CA certificate at position 0 of
        // certs.
        if ((bundle->caCert = sk_X509_dup_push(bundle->certs, caCert)) == nullptr) {
            scep_cert_bundle_destroy(bundle);
            return nullptr;
        }
    }

    X509* const E = encOrGeneralCert;
    X509* const S = sigCert;
    bool copied = true;
    // A lone general certificate goes into encCert whichever argument brought it. sigCert stays
    // null, and scep_sigcert_get reads encCert for this usage.
    if (E != nullptr && encUsage.General() && S == nullptr) {
        copied = (bundle->encCert = sk_X509_dup_push(bundle->certs, E)) != nullptr;
        bundle->usage = SCEP_BUNDLE_GENERAL;
    } else if (S != nullptr && sigUsage.signing && E == nullptr && sigUsage.General()) {
        copied = (bundle->encCert = sk_X509_dup_push(bundle->certs, S)) != nullptr;
        bundle->usage = SCEP_BUNDLE_GENERAL;
    } else if (S != nullptr && sigUsage.signing && E != nullptr && encUsage.General() && sigUsage.General()) {
        // This case must be tested before the pair below: two general certificates have both bits
        // and would pass as an encryption and signature pair.
        scep_log(SCEP_LOG_ERROR, "certs passed in are both general usage.");
        copied = false;
    } else if (E != nullptr && encUsage.encryption && S != nullptr && sigUsage.signing) {
        // A pair needs the encryption bit on one side and the signing bit on the other, so one of
        // the two may be general: key usage 0xA0 for E with 0x80 for S is accepted. If the first
        // copy fails, the second is not attempted.
        copied = (bundle->encCert = sk_X509_dup_push(bundle->certs, E)) != nullptr &&
                 (bundle->sigCert = sk_X509_dup_push(bundle->certs, S)) != nullptr;
        bundle->usage = SCEP_BUNDLE_ENC_SIG;
    } else if (E != nullptr || S != nullptr) {
        scep_log(SCEP_LOG_ERROR, "certs passed in are neither general purpose nor encryption/signature pair");
        copied = false;
    }
    // Certificates copied before the failure already sit in certs, so destroying the bundle
    // releases them too.
    if (!copied) {
        scep_cert_bundle_destroy(bundle);
        return nullptr;
    }
    bundle->count = sk_X509_num(bundle->certs);
    return bundle;
}

scep_cert_bundle_t* scep_cert_bundle_new(X509* caCert, X509* encOrGeneralCert, X509* sigCert)
{
    return scep_cert_bundle_new_with_check_policy(caCert, encOrGeneralCert, sigCert, false);
}

void scep_cert_bundle_destroy(scep_cert_bundle_t* bundle)
{
    if (bundle == nullptr)
        return;
    // caCert, encCert and sigCert point into certs and must not be freed separately. certs may be
    // null here, after scep_bundle_to_stack has detached it; sk_X509_pop_free accepts that.
    sk_X509_pop_free(bundle->certs, X509_free);
    std::free(bundle);
}

int scep_cert_bundle_count(const scep_cert_bundle_t* bundle) { return bundle != nullptr ? bundle->count : 0; }

// Lends the list: it still belongs to the bundle, unlike the one scep_bundle_to_stack gives away.
STACK_OF(X509)* scep_cert_bundle_sk(const scep_cert_bundle_t* bundle)
{
    return bundle != nullptr ? bundle->certs : nullptr;
}

// Ends the bundle and passes its list to the caller, who must release both the list and its
// certificates. The list is detached first because destroying the bundle would otherwise free it.
STACK_OF(X509)* scep_bundle_to_stack(scep_cert_bundle_t* bundle)
{
    if (bundle == nullptr)
        return nullptr;
    STACK_OF(X509)* list = bundle->certs;
    bundle->certs = nullptr;
    scep_cert_bundle_destroy(bundle);
    return list;
}

X509* scep_cacert_get(const scep_cert_bundle_t* bundle) { return bundle != nullptr ? bundle->caCert : nullptr; }

// The certificate to encrypt requests to. Without an RA certificate for that role the CA
// certificate takes it, so the result is null only for a null bundle or one that has neither.
X509* scep_enccert_get(const scep_cert_bundle_t* bundle)
{
    if (bundle == nullptr)
        return nullptr;
    if ((bundle->usage == SCEP_BUNDLE_GENERAL || bundle->usage == SCEP_BUNDLE_ENC_SIG) && bundle->encCert != nullptr)
        return bundle->encCert;
    return bundle->caCert;
}

X509* scep_sigcert_get(const scep_cert_bundle_t* bundle)
{
    if (bundle == nullptr)
        return nullptr;
    if (bundle->usage == SCEP_BUNDLE_ENC_SIG && bundle->sigCert != nullptr)
        return bundle->sigCert;
    // With general usage the one RA certificate is stored in encCert, so it is looked up there for
    // signatures as well.
    if (bundle->usage == SCEP_BUNDLE_GENERAL && bundle->encCert != nullptr)
        return bundle->encCert;
    return bundle->caCert;
}

// Builds a bundle from an unordered list, which stays the caller's. With raMode set and more than
// one certificate, the CA is the one that issued the RA certificates; otherwise it is the single
// CA certificate of the list, if there is one.
scep_cert_bundle_t* scep_stack_to_bundle(STACK_OF(X509)* list, int raMode)
{
    if (list == nullptr || sk_X509_num(list) == 0) {
        scep_log(SCEP_LOG_ERROR, "No certs passed in.");
        return nullptr;
    }
    // Holds borrowed pointers to certificates that list owns, so it is released with sk_X509_free
    // and not with sk_X509_pop_free, which would free the certificates under the caller.
    STACK_OF(X509)* caCerts = sk_X509_new_null();
    if (caCerts == nullptr)
        return nullptr;
    X509* G = nullptr;
    X509* S = nullptr;
    X509* E = nullptr;
    for (int i = 0; i < sk_X509_num(list); ++i) {
        X509* cert = sk_X509_value(list, i);
        scep_log_cert_info(cert, 0);
        // X509_check_ca has several nonzero answers, such as 1 for basic constraints and 3 for a
        // self-signed version 1 certificate, hence the test against 0. Repeated CA certificates
        // are dropped so that OnlyCaCert does not take two copies of one for a choice between two.
        if (X509_check_ca(cert) != 0) {
            if (find_cert_by_cert(caCerts, cert) == nullptr && sk_X509_push(caCerts, cert) == 0) {
                sk_X509_free(caCerts);
                return nullptr;
            }
            continue;
        }
        const Usage usage = UsageOf(cert);
        if (usage.General()) {
            // Clashes between RA certificates are logged without stopping the sort; for each kind
            // the last certificate in the list wins.
            if (G != nullptr)
                scep_log(SCEP_LOG_ERROR, "Multiple general usage certs in reply?!");
            if (S != nullptr || E != nullptr)
                scep_log(SCEP_LOG_ERROR, "Both general-usage and sig/enc certs!");
            G = cert;
        } else if (usage.signing) {
            if (S != nullptr)
                scep_log(SCEP_LOG_ERROR, "Multiple signature certs in reply?!");
            if (G != nullptr)
                scep_log(SCEP_LOG_ERROR, "Both general-usage and sig/enc certs!");
            S = cert;
        } else if (usage.encryption) {
            if (E != nullptr)
                scep_log(SCEP_LOG_ERROR, "Multiple encryption certs in reply?!");
            if (G != nullptr)
                scep_log(SCEP_LOG_ERROR, "Both general-usage and sig/enc certs!");
            E = cert;
        } else {
            scep_log(SCEP_LOG_ERROR, "Unknown cert type in reply");
        }
    }

    X509* ca = nullptr;
    bool failed = false;
    // No RA certificate is needed to pick the CA here. A list without a CA certificate leaves ca
    // null and failed false, and the bundle is then built without one.
    if (raMode == 0 || sk_X509_num(list) == 1) {
        ca = OnlyCaCert(caCerts, failed);
    } else {
        // A general certificate takes precedence: when there is one, it alone decides the issuer,
        // even if signing or encryption certificates were found too.
        if (G != nullptr) {
            ca = FindIssuer(caCerts, G);
            failed = ca == nullptr;
        } else if (S != nullptr && E != nullptr) {
            X509* sigIssuer = FindIssuer(caCerts, S);
            X509* encIssuer = sigIssuer != nullptr ? FindIssuer(caCerts, E) : nullptr;
            if (sigIssuer == nullptr || encIssuer == nullptr) {
                failed = true;
            } else if (sigIssuer != encIssuer) {
                // Both pointers come from caCerts, where duplicates were dropped, so different
                // pointers mean different CA certificates.
                scep_log(SCEP_LOG_ERROR, "encryption cert and signature cert have different issuers!");
                failed = true;
            } else {
                ca = sigIssuer;
            }
        } else {
            // Also reached when there is no RA certificate at all: a list whose CA certificates
            // are copies of a single one still succeeds. A lone signing or encryption certificate
            // gets past this point but is refused by the constructor below.
            scep_log(SCEP_LOG_ERROR, "We have only have one of sig or enc, but need both.");
            ca = OnlyCaCert(caCerts, failed);
            if (!failed && ca == nullptr) {
                scep_log(SCEP_LOG_ERROR, "No CA certificate found in the bundle.");
                failed = true;
            }
        }
        // ca is not null in this block, because each path above that found no CA certificate has
        // set failed.
        if (!failed) {
            if (X509_check_ca(ca) == 0) {
                scep_log(SCEP_LOG_ERROR, "CA cert turns out not to be a CA cert.");
                failed = true;
            } else {
                WalkChain(list, ca);
            }
        }
    }
    // Releases the array alone; ca still points to a certificate owned by list and stays valid for
    // the copy below.
    sk_X509_free(caCerts);
    if (failed)
        return nullptr;

    // The constructor copies the certificates that have a role, then the union appends copies of
    // the others. For a root, an issuing CA and a general RA certificate in RA mode, ca is the
    // issuing CA and certs ends up as issuing CA, RA, root.
    scep_cert_bundle_t* bundle = scep_cert_bundle_new_with_check_policy(ca, G != nullptr ? G : E, S, false);
    if (bundle != nullptr && x509_stack_union(list, bundle->certs) == 0) {
        scep_cert_bundle_destroy(bundle);
        return nullptr;
    }
    return bundle;
}

scep_cert_bundle_t* scep_pem_to_bundle(const char* pemText, int raMode)
{
    STACK_OF(X509)* list = pem_to_stack(pemText);
    if (list == nullptr)
        return nullptr;
    scep_cert_bundle_t* bundle = scep_stack_to_bundle(list, raMode);
    // The bundle holds its own copies, so the parsed list is released whether or not the bundle
    // could be built.
    sk_X509_pop_free(list, X509_free);
    return bundle;
}

char* scep_bundle_to_pem(const scep_cert_bundle_t* bundle)
{
    return bundle != nullptr ? stack_to_pem(bundle->certs) : nullptr;
}

// Makes a certificate store for OpenSSL's verification. The store takes its own references, so it
// may outlive the bundle; the caller releases it with X509_STORE_free.
X509_STORE* bundle_to_store(const scep_cert_bundle_t* bundle)
{
    if (bundle == nullptr || sk_X509_num(bundle->certs) <= 0)
        return nullptr;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return nullptr;
    for (int i = 0; i < sk_X509_num(bundle->certs); ++i) {
        X509* cert = sk_X509_value(bundle->certs, i);
        // One certificate per subject name goes in, and the first in the bundle's order wins. As
        // the CA certificate leads the list, a later one with the same name does not join it.
        if (X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                            X509_get_subject_name(cert)) != nullptr)
            continue;
        if (X509_STORE_add_cert(store, cert) != 1) {
            X509_STORE_free(store);
            return nullptr;
        }
    }
    return store;
}

// Reads the certificates of a PEM text in order into a new list that the caller owns along with
// its contents. Null stands for a null text as well as for one that yields no certificate, so a
// returned list is not empty.
STACK_OF(X509)* pem_to_stack(const char* text)
{
    if (text == nullptr)
        return nullptr;
    // Length -1 makes OpenSSL measure the text with strlen. The BIO reads the caller's memory in
    // place, so text has to stay unchanged until BIO_free.
    BIO* input = BIO_new_mem_buf(text, -1);
    if (input == nullptr)
        return nullptr;
    STACK_OF(X509)* list = sk_X509_new_null();
    while (list != nullptr) {
        // Blocks of other types are skipped by the reader. A null result ends the loop, and that
        // is also how the end of the text shows.
        X509* cert = PEM_read_bio_X509(input, nullptr, nullptr, nullptr);
        if (cert == nullptr)
            break;
        if (sk_X509_push(list, cert) == 0) {
            X509_free(cert);
            break;
        }
    }
    // The end of the text leaves a "no start line" error behind.
    ERR_clear_error();
    BIO_free(input);
    if (list != nullptr && sk_X509_num(list) == 0) {
        sk_X509_free(list);
        list = nullptr;
    }
    return list;
}

char* stack_to_pem(STACK_OF(X509)* list)
{
    // sk_X509_num gives -1 for a null list, so this covers both a null and an empty one.
    if (sk_X509_num(list) <= 0) {
        scep_log(SCEP_LOG_ERROR, "No Certificates in stack.");
        return nullptr;
    }
    BIO* output = BIO_new(BIO_s_mem());
    if (output == nullptr) {
        scep_log(SCEP_LOG_ERROR, "Could not write pem cert to mem: %s", std::strerror(errno));
        return nullptr;
    }
    char* text = nullptr;
    bool ok = true;
    for (int i = 0; ok && i < sk_X509_num(list); ++i) {
        if (PEM_write_bio_X509(output, sk_X509_value(list, i)) != 1) {
            scep_log(SCEP_LOG_ERROR, "Could not convert x509 to pem");
            ok = false;
        }
    }
    if (ok && BIO_flush(output) != 1) {
        scep_log(SCEP_LOG_ERROR, "Couldn't flush.");
        ok = false;
    }
    if (ok) {
        char* data = nullptr;
        // data points into the BIO's own buffer, so the text must be copied before BIO_free.
        const long length = BIO_get_mem_data(output, &data);
        if (length <= 0) {
            scep_log(SCEP_LOG_ERROR, "bio write failed.\n");
        } else {
            text = CopyText(data, static_cast<size_t>(length));
        }
    }
    BIO_free(output);
    return text;
}

// Appends a copy and returns it, borrowed from the list. The caller keeps cert; on failure the
// list is unchanged.
X509* sk_X509_dup_push(STACK_OF(X509)* list, X509* cert)
{
    if (list == nullptr || cert == nullptr)
        return nullptr;
    X509* copy = X509_dup(cert);
    if (copy == nullptr)
        return nullptr;
    if (sk_X509_push(list, copy) == 0) {
        X509_free(copy);
        return nullptr;
    }
    return copy;
}

// Once both arguments are non-null, cert belongs to this function: it ends up in the list or is
// freed, as a duplicate or after a failed push. The caller must not use it afterwards unless it
// holds another reference.
int sk_X509_push_uniq(STACK_OF(X509)* list, X509* cert)
{
    if (list == nullptr || cert == nullptr)
        return 0;
    for (int i = 0; i < sk_X509_num(list); ++i) {
        if (X509_cmp(sk_X509_value(list, i), cert) == 0) {
            X509_free(cert);
            return 1;
        }
    }
    if (sk_X509_push(list, cert) == 0) {
        X509_free(cert);
        return 0;
    }
    return 1;
}

// Adds copies of what target lacks and leaves source as it was. Since target is searched again for
// each certificate, one that occurs twice in source is added once. After a failure target keeps
// the copies made so far.
int x509_stack_union(STACK_OF(X509)* source, STACK_OF(X509)* target)
{
    for (int i = 0; i < sk_X509_num(source); ++i) {
        X509* cert = sk_X509_value(source, i);
        bool present = false;
        for (int j = 0; !present && j < sk_X509_num(target); ++j)
            present = X509_cmp(sk_X509_value(target, j), cert) == 0;
        if (!present && sk_X509_dup_push(target, cert) == nullptr)
            return 0;
    }
    return 1;
}

// Moves certificates instead of copying them. On success source itself is freed and must not be
// used again; on failure it still belongs to the caller, with the certificates not yet taken out.
int x509_stack_merge(STACK_OF(X509)* source, STACK_OF(X509)* target)
{
    while (sk_X509_num(source) > 0) {
        // Popping takes the last certificate first, so new ones arrive in target in reverse order:
        // one, two is appended as two, one.
        X509* cert = sk_X509_pop(source);
        bool present = false;
        for (int j = 0; !present && j < sk_X509_num(target); ++j)
            present = X509_cmp(sk_X509_value(target, j), cert) == 0;
        if (present) {
            X509_free(cert);
        } else if (sk_X509_push(target, cert) == 0) {
            X509_free(cert);
            return 0;
        }
    }
    sk_X509_free(source);
    return 1;
}

X509* find_cert_by_subject(STACK_OF(X509)* list, const X509_NAME* name)
{
    if (list == nullptr || name == nullptr)
        return nullptr;
    return X509_find_by_subject(list, const_cast<X509_NAME*>(name));
}

X509* find_cert_by_serial(STACK_OF(X509)* list, int64_t serial)
{
    for (int i = 0; i < sk_X509_num(list); ++i) {
        X509* cert = sk_X509_value(list, i);
        scep_log_cert_info(cert, 0);
        int64_t value = 0;
        // A serial number that does not fit into 64 bits fails the conversion and is passed over,
        // so it cannot match by its low bits.
        if (ASN1_INTEGER_get_int64(&value, X509_get0_serialNumber(cert)) == 1 && value == serial)
            return cert;
    }
    return nullptr;
}

// Returns the list's own object that equals cert, which may be a different pointer from cert.
X509* find_cert_by_cert(STACK_OF(X509)* list, X509* cert)
{
    if (list == nullptr || cert == nullptr)
        return nullptr;
    scep_log_cert_info(cert, 0);
    for (int i = 0; i < sk_X509_num(list); ++i) {
        if (X509_cmp(sk_X509_value(list, i), cert) == 0)
            return sk_X509_value(list, i);
    }
    return nullptr;
}

X509* find_cert_by_key(STACK_OF(X509)* list, const EVP_PKEY* publicKey)
{
    if (list == nullptr || publicKey == nullptr)
        return nullptr;
    for (int i = 0; i < sk_X509_num(list); ++i) {
        X509* cert = sk_X509_value(list, i);
        scep_log_cert_info(cert, 0);
        const EVP_PKEY* key = X509_get0_pubkey(cert);
        // EVP_PKEY_eq also has negative results, for keys of different types for instance, so only
        // 1 counts as equal. A self-issued certificate with the same key is passed over and the
        // search goes on for one that another name has issued.
        if (key != nullptr && EVP_PKEY_eq(key, publicKey) == 1 &&
            X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0)
            return cert;
    }
    return nullptr;
}

// Lends the certificate list inside a signed PKCS#7 message; neither the list nor its contents may
// be freed by the caller. The type is tested first because d is a union and d.sign is meaningful
// for signed data alone.
STACK_OF(X509)* find_certs_p7(PKCS7* p7)
{
    if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) {
        scep_log(SCEP_LOG_ERROR, "wrong PKCS#7 type");
        return nullptr;
    }
    if (sk_X509_num(p7->d.sign->cert) <= 0) {
        scep_log(SCEP_LOG_ERROR, "cannot find certificates");
        return nullptr;
    }
    return p7->d.sign->cert;
}

// A message without usable certificates gives a null list, which the list search accepts and
// answers with null; the serial and subject variants below rely on the same.
X509* find_p7_cert_by_key(PKCS7* p7, const EVP_PKEY* publicKey)
{
    return find_cert_by_key(find_certs_p7(p7), publicKey);
}

X509* find_p7_cert_by_serial(PKCS7* p7, int64_t serial) { return find_cert_by_serial(find_certs_p7(p7), serial); }

X509* find_p7_cert_by_subject(PKCS7* p7, const X509_NAME* name)
{
    return find_cert_by_subject(find_certs_p7(p7), name);
}

// Returns the first CRL of a signed message, still owned by the message. A caller that needs it
// for longer must duplicate it or take a reference.
X509_CRL* find_crl_p7(PKCS7* p7)
{
    if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) {
        scep_log(SCEP_LOG_ERROR, "unexpected pkcs7 type.");
        return nullptr;
    }
    if (sk_X509_CRL_num(p7->d.sign->crl) <= 0) {
        scep_log(SCEP_LOG_ERROR, "cannot find CRL in reply");
        return nullptr;
    }
    return sk_X509_CRL_value(p7->d.sign->crl, 0);
}

// Checks one link of a chain: that the names and key identifiers fit, and that the issuer's key
// verifies the subject's signature. Success is SCEP_SUCCESS, which is 3, and not 1, so results
// must be compared with the constant.
int scep_verify_cert(X509* issuer, X509* subject)
{
    if (issuer == nullptr || subject == nullptr)
        return SCEP_FAILURE;
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    if (key == nullptr)
        return SCEP_FAILURE;
    if (X509_check_issued(issuer, subject) != X509_V_OK || X509_verify(subject, key) != 1) {
        // A failed check is an ordinary answer here, so its errors are removed; this empties the
        // thread's whole OpenSSL error queue, including older entries.
        ERR_clear_error();
        return SCEP_FAILURE;
    }
    return SCEP_SUCCESS;
}

char* scep_cert_fingerprint(X509* cert, int hashId)
{
    if (hashId == 0) {
        scep_log(SCEP_LOG_ERROR, "No hash algorithm type specified in scep_key_fingerprint.");
        return nullptr;
    }
    const EVP_MD* md = scep_hashalg(hashId);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (cert == nullptr || md == nullptr || X509_digest(cert, md, digest, &length) != 1 || length == 0) {
        scep_log(SCEP_LOG_ERROR, "X509-digest failed.");
        return nullptr;
    }
    // Two digits per byte and a terminating zero: a 20-byte SHA-1 digest needs 41 bytes, and a
    // byte of value 10 is written as 0A.
    char* text = static_cast<char*>(std::malloc(2 * length + 1));
    if (text == nullptr)
        return nullptr;
    for (unsigned i = 0; i < length; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    text[2 * length] = '\0';
    return text;
}

// The comparison is exact, so expected must be upper-case hexadecimal without separators, the form
// scep_cert_fingerprint writes. A null or empty expected text fails before any digest is made.
int scep_cert_verify_fingerprint(X509* cert, const char* expected, int hashId)
{
    if (expected == nullptr || *expected == '\0')
        return SCEP_FAILURE;
    char* actual = scep_cert_fingerprint(cert, hashId);
    const bool same = actual != nullptr && std::strcmp(actual, expected) == 0;
    std::free(actual);
    return same ? SCEP_SUCCESS : SCEP_FAILURE;
}

// nid must be a registered identifier: OBJ_obj2nid gives 0 for unknown objects, so searching for 0
// would return the first unknown extension. A null list gives null.
X509_EXTENSION* scep_find_extension(const STACK_OF(X509_EXTENSION)* extensions, int nid)
{
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
        if (extension == nullptr)
            return nullptr;
        if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == nid)
            return extension;
    }
    return nullptr;
}

char* scep_x509_ext_to_str(X509_EXTENSION* extension)
{
    if (extension == nullptr)
        return nullptr;
    BIO* output = BIO_new(BIO_s_mem());
    if (output == nullptr)
        return nullptr;
    char* text = nullptr;
    if (X509V3_EXT_print(output, extension, 0, 0) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(output, &data);
        // An extension that prints as nothing gives an empty string; null is kept for failures.
        text = CopyText(length > 0 ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
    }
    BIO_free(output);
    return text;
}

// Writes a readable description of the certificate, one item per line, and returns 1 or 0. What
// was written before a failure stays in output. A serial number, digest or key usage that is not
// available is left out without failing.
int scep_cert_info_bio(BIO* output, X509* cert, int hashId)
{
    if (output == nullptr || cert == nullptr)
        return 0;
    char name[1024];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
    if (BIO_printf(output, "found certificate with:\n   subject: %s\n", name) <= 0)
        return 0;
    X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name));
    if (BIO_printf(output, "   issuer: %s\n", name) <= 0)
        return 0;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial != nullptr &&
        BIO_printf(output, "   Serial: %lu\n", static_cast<unsigned long>(ASN1_INTEGER_get(serial))) <= 0)
        return 0;
    const int fingerprintId = hashId != 0 ? hashId : SCEP_HASH_SHA1;
    const EVP_MD* md = scep_hashalg(fingerprintId);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (md != nullptr && X509_digest(cert, md, digest, &length) == 1 && length > 0) {
        // EVP_MAX_MD_SIZE bounds length, so the buffer fits the longest digest; the size of 3 in
        // snprintf covers two digits and the zero that the next pair overwrites.
        char hex[2 * EVP_MAX_MD_SIZE + 1];
        for (unsigned i = 0; i < length; ++i)
            std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
        if (BIO_printf(output, "   %s fingerprint: %s\n", OBJ_nid2sn(EVP_MD_get_type(md)), hex) <= 0)
            return 0;
    }
    X509_EXTENSION* usage = scep_find_extension(X509_get0_extensions(cert), NID_key_usage);
    if (usage != nullptr) {
        if (BIO_puts(output, "   usage: ") <= 0 || X509V3_EXT_print(output, usage, 0, 0) != 1 ||
            BIO_puts(output, "\n") <= 0)
            return 0;
    }
    // Writes a zero byte, which lets scep_log_cert_info pass the BIO's contents as a C string. The
    // byte is included in the length the BIO reports.
    if (BIO_printf(output, "%c", 0) <= 0)
        return 0;
    return BIO_flush(output) == 1 ? 1 : 0;
}

// Tests the debug level first, since the searches above call this for one certificate after
// another and the digest and text would otherwise be computed each time.
void scep_log_cert_info(X509* cert, int hashId)
{
    if (!scep_logging_debug_enabled())
        return;
    BIO* output = BIO_new(BIO_s_mem());
    if (output == nullptr)
        return;
    if (scep_cert_info_bio(output, cert, hashId) == 1) {
        char* text = nullptr;
        const long length = BIO_get_mem_data(output, &text);
        scep_log(SCEP_LOG_DEBUG, "%d:%s", static_cast<int>(length), text);
    }
    BIO_free(output);
}

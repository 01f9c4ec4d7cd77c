/*
 * Plays the authority's side of a SCEP exchange. MakeCert builds the identities, and
 * ReadClientMessage unpacks a client's message into a ClientMessage whose inner bytes are the DER
 * request that Issue takes. The new certificate can then pass through CertsOnly and EnvelopeFor
 * into CertRep::content, which MakeCertRep signs together with the attributes. Encoded data
 * travels between these steps as Bytes, and the reading and replying functions report failure as
 * false, null or an empty result. The only lasting state is the per-thread list of identifiers in
 * Oid.
 */
#pragma once
// What the SCEP tests need of a certificate authority, written over
// OpenSSL's CMS functions so that it shares nothing with the library's own
// PKCS#7 code: keys and certificates, the reading of a client's pkiMessage
// (signature, attributes, envelope) and the making of CertRep replies.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/OpensslPtr.h"

namespace sceptest {

using Bytes = std::vector<unsigned char>;
using X509ReqPtr = OpensslPtr<X509_REQ, X509_REQ_free>;

// The SCEP attribute identifiers, looked up here without the library.
inline ASN1_OBJECT* Oid(const char* lastArc)
{
    // Owns every object handed out, so the raw pointers stay valid until the thread ends. Growth
    // of the vector moves the owning pointers, not the objects. Each call adds an entry, even for
    // an arc already asked for.
    static thread_local std::vector<OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free>> kept;
    // The final 1 makes OpenSSL accept dotted numbers only, not names; "7" becomes
    // 2.16.840.1.113733.1.9.7.
    kept.emplace_back(OBJ_txt2obj((std::string("2.16.840.1.113733.1.9.") + lastArc).c_str(), 1));
    return kept.back().get();
}
inline ASN1_OBJECT* MessageTypeOid() { return Oid("2"); }
inline ASN1_OBJECT* PkiStatusOid() { return Oid("3"); }
inline ASN1_OBJECT* FailInfoOid() { return Oid("4"); }
inline ASN1_OBJECT* SenderNonceOid() { return Oid("5"); }
inline ASN1_OBJECT* RecipientNonceOid() { return Oid("6"); }
inline ASN1_OBJECT* TransIdOid() { return Oid("7"); }

inline EvpPkeyPtr NewKey(int bits = 2048) { return EvpPkeyPtr(EVP_RSA_gen(static_cast<unsigned>(bits))); }

// The value is in the syntax of OpenSSL's extension configuration, such as "critical,CA:TRUE". A
// null issuer means that the certificate is its own issuer. Returns false when the text cannot be
// turned into an extension or adding it fails.
inline bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext stores a copy, so the extension is freed here either way; -1 appends it.
    const bool added = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for key named /CN=cn (and /OU=ou when given), issued by
// issuer (self-signed when null); keyUsage empty leaves the extension out.
inline X509Ptr MakeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        const std::string& keyUsage, long serial, const std::string& ou = "",
                        const std::string& extendedKeyUsage = "")
{
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // This is the certificate's own name object, not a copy, so the entries added below change the
    // subject directly. They come out as O, then OU if given, then CN.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Org"), -1, -1, 0);
    if (!ou.empty())
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ou.c_str()), -1,
                                   -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // A self-signed certificate copies its subject here, so the name must be complete by now.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    // Valid from an hour ago, which tolerates a clock slightly behind, until 30 days from now
    // (86400 * 30 = 2592000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key);
    // "hash" is computed from the certificate's public key, so the key must be set first.
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (ca)
        AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    if (!keyUsage.empty())
        AddExtension(cert.get(), issuer, NID_key_usage, keyUsage.c_str());
    if (!extendedKeyUsage.empty())
        AddExtension(cert.get(), issuer, NID_ext_key_usage, extendedKeyUsage.c_str());
    // Signing comes last because the signature covers every field set above. Without an issuerKey
    // the certificate's own key signs.
    X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

inline Bytes Der(X509* cert)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    // On failure the length is not positive and the range is empty, so the caller gets empty
    // Bytes.
    Bytes bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

// Shares the same object by raising its reference count; it does not duplicate the certificate, so
// a change through one pointer shows through the other.
inline X509Ptr CopyOf(X509* cert)
{
    X509_up_ref(cert);
    return X509Ptr(cert);
}

inline std::string Pem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied out before bio is destroyed.
    return std::string(data, static_cast<size_t>(length));
}

// No cipher and no passphrase are given, so the key is written unencrypted.
inline std::string KeyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// Copies what the memory BIO holds without consuming it; an empty BIO gives empty Bytes.
inline Bytes BioBytes(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return Bytes(data, data + (length > 0 ? length : 0));
}

inline Bytes CmsDer(CMS_ContentInfo* cms)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    i2d_CMS_bio(bio.get(), cms);
    return BioBytes(bio.get());
}

// A certificates-only SignedData of the certificates, in order.
inline Bytes CertsOnly(const std::vector<X509*>& certs)
{
    STACK_OF(X509)* list = sk_X509_new_null();
    for (X509* cert : certs)
        sk_X509_push(list, cert);
    // With no signer and CMS_PARTIAL the structure is not finalized, so no content has to be
    // supplied.
    CmsPtr cms(CMS_sign(nullptr, nullptr, list, nullptr, CMS_BINARY | CMS_PARTIAL));
    // Frees the list alone: the certificates still belong to the caller, and the CMS structure
    // holds its own references.
    sk_X509_free(list);
    return CmsDer(cms.get());
}

// Returns an empty string for a missing attribute and for one of another type, so callers cannot
// tell these from an empty value. Only the first value is read.
inline std::string Printable(X509_ATTRIBUTE* attribute)
{
    ASN1_TYPE* value = attribute != nullptr ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    if (value == nullptr || value->type != V_ASN1_PRINTABLESTRING)
        return "";
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.asn1_string)),
                       static_cast<size_t>(ASN1_STRING_length(value->value.asn1_string)));
}

inline Bytes Octets(X509_ATTRIBUTE* attribute)
{
    ASN1_TYPE* value = attribute != nullptr ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    if (value == nullptr || value->type != V_ASN1_OCTET_STRING)
        return {};
    const unsigned char* data = ASN1_STRING_get0_data(value->value.asn1_string);
    return Bytes(data, data + ASN1_STRING_length(value->value.asn1_string));
}

// What a CA reads from a client's pkiMessage.
struct ClientMessage {
    // Separate from ReadClientMessage's return value, which can be true while this is false; a
    // test that cares about the signature must check both.
    bool signatureOk = false;
    std::string transId;
    std::string messageType;
    Bytes senderNonce;
    // Shared ownership keeps the struct copyable; the last copy releases the certificate.
    std::shared_ptr<X509> signerCert;
    Bytes inner;  // the decrypted request content
};

// Verifies the signature against the message's own signer certificate and
// opens the envelope with the recipient's key.
inline bool ReadClientMessage(const Bytes& der, X509* recipient, EVP_PKEY* recipientKey, ClientMessage& out)
{
    BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms)
        return false;
    BioPtr content(BIO_new(BIO_s_mem()));
    // CMS_NO_SIGNER_CERT_VERIFY skips the chain check, which a client's self-signed certificate
    // could not pass. The signed content lands in the content BIO.
    out.signatureOk =
        CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    // A failed verification leaves entries in the thread's error queue that later OpenSSL callers
    // could take for their own.
    ERR_clear_error();
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (sk_CMS_SignerInfo_num(signers) != 1)
        return false;
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    auto attribute = [signer](ASN1_OBJECT* oid) {
        // Searching from -1 starts at the first attribute. The result is borrowed from signer, or
        // null when absent, which Printable and Octets turn into an empty value.
        const int index = CMS_signed_get_attr_by_OBJ(signer, oid, -1);
        return index >= 0 ? CMS_signed_get_attr(signer, index) : nullptr;
    };
    out.transId = Printable(attribute(TransIdOid()));
    out.messageType = Printable(attribute(MessageTypeOid()));
    out.senderNonce = Octets(attribute(SenderNonceOid()));
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    // The first certificate in the message is kept with its own reference, so it survives the
    // release of the list below.
    if (sk_X509_num(certs) > 0)
        out.signerCert = std::shared_ptr<X509>(CopyOf(sk_X509_value(certs, 0)).release(), X509_free);
    sk_X509_pop_free(certs, X509_free);
    const Bytes envelope = BioBytes(content.get());
    BioPtr envelopeIn(BIO_new_mem_buf(envelope.data(), static_cast<int>(envelope.size())));
    CmsPtr enveloped(d2i_CMS_bio(envelopeIn.get(), nullptr));
    if (!enveloped)
        return false;
    BioPtr plain(BIO_new(BIO_s_mem()));
    // The recipient certificate selects the matching entry in the envelope. On failure the
    // signature result and attributes are already in out; only inner stays unset.
    if (CMS_decrypt(enveloped.get(), recipientKey, recipient, nullptr, plain.get(), CMS_BINARY) != 1)
        return false;
    out.inner = BioBytes(plain.get());
    return true;
}

// A certificate for the request's key and subject, issued by the CA.
inline X509Ptr Issue(const Bytes& csrDer, X509* ca, EVP_PKEY* caKey, long serial)
{
    // d2i_X509_REQ advances the pointer it is given, so it works on a copy.
    const unsigned char* cursor = csrDer.data();
    X509ReqPtr csr(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(csrDer.size())));
    if (!csr)
        return nullptr;
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(csr.get()));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(csr.get()));
    AddExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    X509_sign(cert.get(), caKey, EVP_sha256());
    return cert;
}

// The defaults describe a successful reply, with SCEP's numbers sent as decimal text. A refusal
// sets pkiStatus to "2" and fills failInfo.
struct CertRep {
    std::string transId;
    std::string messageType = "3";
    std::string pkiStatus = "0";
    std::string failInfo;  // added when not empty
    // Meant to carry the client's senderNonce back; when empty, the attribute is left out.
    Bytes recipientNonce;
    Bytes senderNonce = Bytes(16, 0x5A);
    Bytes content;         // the envelope of a SUCCESS reply
};

// Adds a signed attribute, so it must be called before CMS_final computes the signature.
inline bool AddPrintable(CMS_SignerInfo* signer, ASN1_OBJECT* oid, const std::string& text)
{
    return CMS_signed_add1_attr_by_OBJ(signer, oid, V_ASN1_PRINTABLESTRING, text.data(),
                                       static_cast<int>(text.size())) == 1;
}

inline bool AddOctets(CMS_SignerInfo* signer, ASN1_OBJECT* oid, const Bytes& bytes)
{
    return CMS_signed_add1_attr_by_OBJ(signer, oid, V_ASN1_OCTET_STRING, bytes.data(),
                                       static_cast<int>(bytes.size())) == 1;
}

// The signed CertRep; its signer's certificate travels with it.
inline Bytes MakeCertRep(const CertRep& rep, X509* signerCert, EVP_PKEY* signerKey)
{
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL));
    // CMS_PARTIAL here postpones signing so that attributes can still be added, and CMS_NOSMIMECAP
    // leaves out the S/MIME capabilities. The signer belongs to cms and must not be freed.
    CMS_SignerInfo* signer = CMS_add1_signer(cms.get(), signerCert, signerKey, EVP_sha256(),
                                             CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP);
    if (signer == nullptr)
        return {};
    AddPrintable(signer, TransIdOid(), rep.transId);
    AddPrintable(signer, MessageTypeOid(), rep.messageType);
    AddPrintable(signer, PkiStatusOid(), rep.pkiStatus);
    if (!rep.failInfo.empty())
        AddPrintable(signer, FailInfoOid(), rep.failInfo);
    AddOctets(signer, SenderNonceOid(), rep.senderNonce);
    if (!rep.recipientNonce.empty())
        AddOctets(signer, RecipientNonceOid(), rep.recipientNonce);
    // A reply without content still needs a BIO for CMS_final to read, so it gets an empty one.
    BioPtr data(rep.content.empty() ? BIO_new(BIO_s_mem())
                                    : BIO_new_mem_buf(rep.content.data(), static_cast<int>(rep.content.size())));
    // Digests the content and signs it together with the attributes, which is why they are all
    // added above.
    if (CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY) != 1)
        return {};
    return CmsDer(cms.get());
}

// The SUCCESS content: the issued certificate (and the CA) enveloped for the client.
inline Bytes EnvelopeFor(X509* recipient, const Bytes& content)
{
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, recipient);
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_BINARY keeps the DER bytes as they are, without line-ending conversion. Only the holder
    // of the recipient's private key can open the result.
    CmsPtr cms(CMS_encrypt(recipients, in.get(), EVP_des_ede3_cbc(), CMS_BINARY));
    sk_X509_free(recipients);
    // A failure gives empty Bytes; put into CertRep::content, they would make MakeCertRep sign a
    // reply with no content, so check the result first.
    return cms ? CmsDer(cms.get()) : Bytes();
}

} // namespace sceptest

// The store base: confirm-reason texts and codes, client-certificate
// selection by entry rules and issuer lists, and opening by thumbprint, over a
// store whose certificates the test chooses.
#include "crypto/CCertStore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "CatalogFixtures.h"
#include "CertificateFixture.h"
#include "crypto/CCertDistName.h"
#include "crypto/CCertNameList.h"
#include "crypto/CFileCertificate.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/CTranslateFromMap.h"
#include "foundation/CLoggingMessages.h"

namespace {
// These English texts must match the store's wording exactly. kExpired is also repeated as the
// msgid of the small catalogue built further down, so the two have to change together.
const char* const kExpired = "Certificate has expired.";
const char* const kName = "Certificate does not match the server name.";
const char* const kUntrusted = "Certificate is from an untrusted source.";
const char* const kRevoked = "Certificate has been revoked.";
const char* const kFips = "Certificate is not compliant with FIPS policy.";
const char* const kInvalidDate = "Certificate has an invalid date.";

// A store over certificates the test hands it, in enumeration order. Chains
// are built from its authorities; a chain can be made to fail.
class ListStore : public CCertStore {
public:
    // The store type given here matters to EntriesListsAndConversion, where a certificate
    // converted by this store must report the same type.
    ListStore() : CCertStore(CERT_STORE_FILE_USER) {}

    // Ignores the requested type and parses each DER again on every call, so the list receives new
    // objects that whoever took the list has to free.
    long Enumerate(eCertType, std::list<CCertificate*>& certificates) override
    {
        for (const std::vector<unsigned char>& der : clients) {
            // An empty DER stands for a null certificate in the enumeration, which lets a test
            // place one at a chosen position.
            if (der.empty()) {
                certificates.push_back(nullptr);
                continue;
            }
            COpenSSLCertificate* certificate = nullptr;
            EXPECT_EQ(0, COpenSSLCertUtils::GetOpenSSLCertFromDER(static_cast<unsigned>(der.size()), der.data(),
                                                                   certificate));
            certificates.push_back(certificate);
        }
        // The result is returned after the list has been filled, so an error set by a test arrives
        // together with certificates already in the list.
        return enumerateResult;
    }
    // Builds the chain with OpenSSL from whatever the authorities pool offers. A thumbprint listed
    // in chainFailures returns its code before the chain is touched.
    long GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain) override
    {
        std::string thumbprint;
        certificate->GetFingerprint(thumbprint, HASH_ALG_SHA1);
        const auto failure = chainFailures.find(thumbprint);
        if (failure != chainFailures.end())
            return failure->second;
        X509* leaf = X509_new();
        COpenSSLCertUtils::GetX509(certificate, leaf);
        STACK_OF(X509)* pool = sk_X509_new_null();
        // The pool holds all authorities, related or not, and GetCertChain has to find the issuers
        // among them. d2i_X509 advances the pointer it is given, hence the separate cursor. The
        // parsed objects belong to the pool and go with it.
        for (const std::vector<unsigned char>& der : authorities) {
            const unsigned char* cursor = der.data();
            sk_X509_push(pool, d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        }
        STACK_OF(X509)* built = sk_X509_new_null();
        COpenSSLCertUtils::GetCertChain(leaf, pool, built);
        // The built stack is released together with its elements right after this loop, so the
        // wrappers in the chain must not depend on it for the life of their X509.
        for (int i = 0; i < sk_X509_num(built); ++i) {
            long rc = 0;
            chain.push_back(new COpenSSLCertificate(sk_X509_value(built, i), rc));
        }
        sk_X509_pop_free(built, X509_free);
        sk_X509_pop_free(pool, X509_free);
        X509_free(leaf);
        return 0;
    }
    // Overriding one OpenCertificate hides the base overloads of the same name. The using
    // declaration below brings them back, so that the tests can open by thumbprint, hash and
    // entry.
    long OpenCertificate(unsigned int, const unsigned char*, CCertificate*&) override { return 0; }
    using CCertStore::OpenCertificate;
    // This and the following overrides report a fixed result and leave their output arguments as
    // they were.
    long AddVerificationCertificate(unsigned int, const unsigned char*) override { return 0; }
    long VerifyServerCertificate(unsigned int, const unsigned char*, eCertContextID, const char*, unsigned int&,
                                 eCertVerifyRevocationType, bool) override
    {
        return 0;
    }
    long ClearVerificationCertificates() override { return 0; }
    long ImportPKCS12(unsigned int, const unsigned char*, const std::string&, const std::string&,
                      CCertificate*&) override
    {
        return 0;
    }
    long ImportCertificate(const std::vector<unsigned char>&, const std::string&, eCertType, CCertificate**) override
    {
        return 0;
    }
    bool FindCertInStore(const std::vector<unsigned char>&, eCertType) override { return false; }
    bool ExternalVerificationNeeded() override { return false; }

    // Tests reach into this by position, for example clients[1] for beta, and the expected
    // selection order follows from it, so reordering the entries changes the results.
    std::vector<std::vector<unsigned char>> clients;
    std::vector<std::vector<unsigned char>> authorities;
    // Keyed by the SHA-1 thumbprint exactly as GetFingerprint writes it. A test must use the same
    // algorithm to make the lookup in GetCertChain hit.
    std::map<std::string, long> chainFailures;
    long enumerateResult = 0;
};

// Reduces a selection to names for comparison. Null certificates and those whose entry cannot be
// read are skipped, so the result may be shorter than the list. The entries are freed here, while
// the certificates stay with the caller.
std::vector<std::string> CommonNames(std::list<CCertificate*>& certificates)
{
    std::vector<std::string> names;
    for (CCertificate* certificate : certificates) {
        CERT_ENTRY* entry = nullptr;
        if (certificate != nullptr && certificate->GetEntry(entry) == 0)
            names.push_back(entry->commonName);
        delete entry;
    }
    return names;
}

// Cuts the text to size - 1 characters and terminates it. The size has to come from the caller,
// because the array has decayed to a pointer here.
void SetText(char* field, size_t size, const std::string& text) { snprintf(field, size, "%s", text.c_str()); }

TEST(CertStoreReasons, TextsAndCodesOfReasonBits)
{
    struct Row {
        unsigned int reasons;
        std::list<std::string> texts;
        long code;
    };
    // Texts come in ascending bit order, while the code is chosen by precedence. 0x44 is 0x4 plus
    // 0x40: both texts appear, but revoked wins over asking the user. In 0x140 the FIPS code in
    // turn wins over revoked, and in 0x1104 over the signature algorithm. 0x200 alone is a plain
    // failure; adding 0x4 turns it into one that asks.
    const Row rows[] = {
        {0x4, {kExpired}, CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER},
        {0x44, {kExpired, kRevoked}, CERTIFICATE_ERROR_VERIFY_REVOKED},
        {0x140, {kRevoked, kFips}, CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT},
        {0x200, {kInvalidDate}, CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED},
        {0x204, {kExpired, kInvalidDate}, CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER},
        {0x12, {kName, kUntrusted}, CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER},
        // A bit without a text is passed over; the name mismatch still shows.
        {0x3, {kName}, CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER},
        {0x1, {}, CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER},
        {0x1104, {kExpired, kFips}, CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT},
        {0x2000, {}, CERTIFICATE_ERROR_VERIFY_KEYSIZE_FAILED},
        {0x400, {"Certificate is explicitly distrusted."}, CERTIFICATE_ERROR_EXPLICITLY_DISTRUSTED},
        {0x1000, {}, CERTIFICATE_ERROR_VERIFY_SIGNATURE_ALGORITHM_FAILED},
        {0x4000, {}, CERTIFICATE_ERROR_VERIFY_SIGNATURE},
        {0x8000, {}, CERTIFICATE_ERROR_VERIFY_INVALID_NAME},
        {0x10000, {}, CERTIFICATE_ERROR_VERIFY_INVALID_POLICY},
        {0x80, {"Certificate is malformed."}, CERTIFICATE_ERROR_VERIFY_MALFORMED},
        {0x20000, {"Certificate pin verification failed."}, CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED},
        {0x800000,
         {"Certificate cannot be verified, currently OCSP client cannot validate the certificate for revocation."},
         CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER},
        {0x1000000, {}, CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED},
        {0, {}, 0},
    };
    for (const Row& row : rows) {
        // The second argument is false, so the texts stay in English and no catalogue is needed.
        // Failures print the mask in hex, the form used in the table.
        EXPECT_EQ(row.texts, CCertStore::GetConfirmReasonStrings(row.reasons, false)) << std::hex << row.reasons;
        EXPECT_EQ(row.code, CCertStore::GetStatusCodeFromConfirmReasons(row.reasons)) << std::hex << row.reasons;
    }
    // With all 32 bits set only 18 texts come back, so a bit without a text adds nothing, not even
    // an empty string.
    EXPECT_EQ(18u, CCertStore::GetConfirmReasonStrings(0xFFFFFFFF, false).size());
    // In the FIPS list 0x4 is left out although it has a confirm text, and 0x1000 or 0x2000 beside
    // 0x100 does not add a second entry.
    EXPECT_EQ((std::list<std::string>{kFips}), CCertStore::GetFIPSReasonStrings(0x1100 | 0x4));
    EXPECT_EQ((std::list<std::string>{kFips}), CCertStore::GetFIPSReasonStrings(0x2100));
}

TEST(CertStoreReasons, ReasonFromResultCode)
{
    // Several codes share one reason, and the mapping does not undo
    // GetStatusCodeFromConfirmReasons. Reason 0x4 gives the ask-user code there, but that code
    // comes back here as 0x1, so the expiry is lost on a round trip. GLOBAL_ERROR_UNEXPECTED ends
    // up at 0x1 as well.
    const std::pair<long, unsigned int> rows[] = {
        {0, 0},
        {CERTIFICATE_ERROR_VERIFY_NAME_FAILED, 0x2},
        {CERTIFICATE_ERROR_VERIFY_SAN_NOT_FOUND, 0x2},
        {CERTIFICATE_ERROR_EXPIRED, 0x4},
        {CERTIFICATE_ERROR_NOT_VALID_YET, 0x8},
        {CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER, 0x10},
        {CERTIFICATE_ERROR_BUILD_CHAIN_FAILED, 0x10},
        {CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED, 0x20},
        {CERTIFICATE_ERROR_VERIFY_REVOKED, 0x40},
        {CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT, 0x100},
        {CERTIFICATE_ERROR_VERIFY_CONFIRM_NO_REVOKE_INFO, 0x800},
        {CERTIFICATE_ERROR_VERIFY_KEYSIZE_FAILED, 0x2000},
        {CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED, 0x20000},
        {CERTIFICATE_ERROR_VERIFY_OCSP_PARSING_URL, 0x200000},
        {CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_ASKUSER, 0x1},
        {GLOBAL_ERROR_UNEXPECTED, 0x1},
    };
    for (const auto& [code, reason] : rows)
        EXPECT_EQ(reason, CCertStore::GetConfirmReasonFromStatusCode(code)) << std::hex << code;
}

TEST(CertStoreReasons, BitmapWalkAndTranslation)
{
    std::vector<uint32_t> bits;
    // The walk yields masks, not bit numbers, lowest first: 0x80000011 gives 0x1, 0x10 and
    // 0x80000000. The top bit checks that the walk also ends properly at the edge of the type, and
    // zero must give an empty range.
    for (const uint32_t bit : CBitmapData<unsigned int>(0x80000011))
        bits.push_back(bit);
    EXPECT_EQ((std::vector<uint32_t>{0x1, 0x10, 0x80000000}), bits);
    EXPECT_EQ(CBitmapData<unsigned int>(0).begin(), CBitmapData<unsigned int>(0).end());

    const CTranslateFromMap<unsigned int, std::string> map({{1, "one"}, {4, "four"}});
    std::string value;
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, map.Translate(2, value));
    // For a range, the output keeps what was translated before the missing key. 4 and 1 give
    // "four" and "one", 2 makes the call report an error, and the trailing 4 adds nothing.
    const std::vector<unsigned int> keys = {4, 1, 2, 4};
    std::vector<std::string> values;
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, map.Translate(keys.begin(), keys.end(), std::back_inserter(values)));
    EXPECT_EQ((std::vector<std::string>{"four", "one"}), values);
}

// The catalogue is set up once per process, by the first translation: this
// test needs a process of its own (as ctest runs every test).
TEST(CertStoreReasons, TextsAreTranslatedWhenAskedAndLogged)
{
    ScopedTempDir po;
    {
        std::ofstream out(po / "de.po");
        // The entry with the empty msgid is the catalogue header and declares the charset. Only
        // the expiry text is translated, so the name mismatch text can show the fallback to
        // English.
        out << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
               "msgid \"Certificate has expired.\"\nmsgstr \"Zertifikat ist abgelaufen.\"\n";
    }
    TestCatalogConfig config;
    const std::string catalog = CatalogPath(config.MainDir(), "de", "Pellion");
    // msgfmt does not create directories, so the folder of the catalogue has to exist before the
    // command runs.
    std::filesystem::create_directories(std::filesystem::path(catalog).parent_path());
    // Needs msgfmt and timeout on the path. The check is fatal because the expectations below mean
    // nothing without a compiled catalogue.
    ASSERT_EQ(0, std::system(("timeout 60 msgfmt -o '" + catalog + "' '" + po / "de.po" + "'").c_str()));
    // Cleared before the catalogue is initialised, so that a value inherited from the environment
    // cannot influence the result.
    unsetenv("HVX_BYPASS_LOCALIZATION");
    MsgCatalog::SetConfigCB(&config);
    MsgCatalog::init("Pellion", "HalvexDefault", "de");

    // 0x7 is 0x1, 0x2 and 0x4. The first has no text, the second is not in the catalogue and stays
    // English, and the third comes back in German. With false the same mask stays English even
    // though the catalogue is loaded.
    EXPECT_EQ((std::list<std::string>{kName, "Zertifikat ist abgelaufen."}),
              CCertStore::GetConfirmReasonStrings(0x7, true));
    EXPECT_EQ((std::list<std::string>{kName, kExpired}), CCertStore::GetConfirmReasonStrings(0x7, false));

    // LogConfirmReasonStrings is static and takes no logger, so the recording front has to be in
    // place before the two calls below.
    auto* logger = new RecordingLogger;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi", logger);
    CCertStore::LogConfirmReasonStrings(0, false);
    CCertStore::LogConfirmReasonStrings(0x6, true);
    std::vector<RecordingLogger::Record> records;
    // Other messages may reach the recorder too, so only the two validation messages are kept
    // before they are counted.
    for (const RecordingLogger::Record& record : logger->Records())
        if (record.id == MID_QRNCOMMONCRYPT_I_SERVER_CERT_SUCCESS || record.id == MID_QRNCOMMONCRYPT_I_SERVER_CERT_ERRORS)
            records.push_back(record);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(MID_QRNCOMMONCRYPT_I_SERVER_CERT_SUCCESS, records[0].id);
    EXPECT_NE(std::string::npos, records[0].text.find("Server certificate validation was successful"));
    EXPECT_EQ(MID_QRNCOMMONCRYPT_I_SERVER_CERT_ERRORS, records[1].id);
    // Both reasons of 0x6 go into a single record, each on its own line after a tab, in bit order
    // and translated as asked.
    EXPECT_NE(std::string::npos,
              records[1].text.find("Server certificate validation failed with the following errors: \n\t" +
                                   std::string(kName) + "\n\tZertifikat ist abgelaufen.\n"))
        << records[1].text;
    // The config object is local to this test, so the catalogue has to drop its pointer before the
    // object goes out of scope.
    MsgCatalog::SetConfigCB(nullptr);
}

class CertStoreSelection : public CertificateFixture {
protected:
    // The name is both the common name and the key under which m_maker finds the certificate
    // again, as in Load("RootCA"). The check is an EXPECT because a fatal assertion of GoogleTest
    // cannot be used in a function that returns a value.
    std::vector<unsigned char> Certificate(const std::string& name, const std::string& extensions,
                                           const std::string& issuer = "")
    {
        EXPECT_TRUE(Make(name, Recipe("/O=Example/CN=" + name, extensions, "ec:P-256", issuer)));
        return m_maker.Der(name);
    }
    // The empty braces value-initialise the entry, so a test only sets the criteria it wants to
    // apply.
    static CERT_ENTRY Entry() { return CERT_ENTRY{}; }

    ListStore m_store;
};

TEST_F(CertStoreSelection, RulesOrderFullMatchesFirst)
{
    ScopedLogCapture capture;
    TestLogFront front;
    const std::string client = "extendedKeyUsage = clientAuth\n";
    // alpha and delta satisfy the key usage rule used below, gamma has a different usage and beta
    // has none. All four carry clientAuth.
    m_store.clients = {Certificate("alpha", "keyUsage = digitalSignature\n" + client), Certificate("beta", client),
                       Certificate("gamma", "keyUsage = keyEncipherment\n" + client),
                       Certificate("delta", "keyUsage = digitalSignature\n" + client)};

    struct Row {
        const char* what;
        CERT_ENTRY entry;
        std::vector<std::string> chosen;
        long result;
    };
    // Each row holds a copy of the entry, so a block can go on changing its local entry and push
    // it again as the next case.
    std::vector<Row> rows;
    {
        // A certificate that merely lacks key usage follows every full match.
        CERT_ENTRY entry = Entry();
        // Full matches come out in reverse enumeration order, the fourth certificate delta before
        // the first, alpha. gamma has the extension with the wrong usage and is dropped
        // altogether.
        SetText(entry.keyUsageRule, sizeof(entry.keyUsageRule), "8");
        rows.push_back({"key usage", entry, {"delta", "alpha", "beta"}, 0});
        // With this flag a missing key usage extension counts as a rejection, so beta drops out as
        // well.
        entry.matchOnlyCertsWithKU = true;
        rows.push_back({"key usage required", entry, {"delta", "alpha"}, 0});
    }
    {
        CERT_ENTRY entry = Entry();
        // No certificate is left, and the call returns the code of the rule that failed instead of
        // success with an empty list.
        SetText(entry.extKeyUsageRule, sizeof(entry.extKeyUsageRule), "serverAuth");
        rows.push_back({"no extended usage matches", entry, {}, CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED});
    }
    {
        CERT_ENTRY entry = Entry();
        SetText(entry.keyUsageRule, sizeof(entry.keyUsageRule), "8");
        // Rules combine: beta gets past the key usage rule despite lacking the extension, and the
        // name rule then removes the others. When "CN=nobody" rejects all, the name rule's code is
        // reported, although gamma fails on key usage too.
        SetText(entry.distNameRule, sizeof(entry.distNameRule), "CN=beta");
        rows.push_back({"name rule", entry, {"beta"}, 0});
        SetText(entry.distNameRule, sizeof(entry.distNameRule), "CN=nobody");
        rows.push_back({"name rule rejects all", entry, {}, CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED});
    }
    {
        CERT_ENTRY entry = Entry();
        // None of the four recipes asks for a template extension, so this rule has nothing to
        // match.
        SetText(entry.templateRule, sizeof(entry.templateRule), "WebServer=");
        rows.push_back({"template rule", entry, {}, CERTIFICATE_ERROR_VERIFY_TEMPLATE_IDENTIFIER_FAILED});
    }
    {
        CERT_ENTRY entry = Entry();
        SetText(entry.commonName, sizeof(entry.commonName), "gamma");
        rows.push_back({"common name", entry, {"gamma"}, 0});
        // The entry comparison rejects silently: the last rule check passed.
        SetText(entry.commonName, sizeof(entry.commonName), "Gamma");
        rows.push_back({"common name is exact", entry, {}, 0});
    }
    {
        // The hash of an entry filled from a certificate is that of its serial number.
        COpenSSLCertificate* delta = nullptr;
        // Position 3 is delta. Its filled entry supplies only the hash, and all other criteria
        // stay empty, so the hash alone must single it out.
        ASSERT_EQ(0, COpenSSLCertUtils::GetOpenSSLCertFromDER(static_cast<unsigned>(m_store.clients[3].size()),
                                                               m_store.clients[3].data(), delta));
        CERT_ENTRY* own = nullptr;
        ASSERT_EQ(0, delta->GetEntry(own));
        CERT_ENTRY entry = Entry();
        entry.hash = own->hash;
        delete own;
        delete delta;
        rows.push_back({"serial hash", entry, {"delta"}, 0});
    }
    // The selected certificates belong to the caller. Their names have to be read before
    // FreeCertList, which deletes them and empties the list.
    for (Row& row : rows) {
        std::list<CCertificate*> chosen;
        EXPECT_EQ(row.result, m_store.GetCertificates(&row.entry, nullptr, chosen)) << row.what;
        EXPECT_EQ(row.chosen, CommonNames(chosen)) << row.what;
        m_store.FreeCertList(chosen);
    }
    // The capture spans all the rows above, so these checks show that each message was logged at
    // some point, not which row caused it.
    EXPECT_TRUE(capture->Contains("Ignoring client certificate because it does not contain the required KU "
                                  "extension. Certificate details:"));
    EXPECT_TRUE(capture->Contains("Common Name: gamma"));
    EXPECT_TRUE(capture->Contains("Ignoring client certificate because it does not have KU extension."));
    EXPECT_TRUE(capture->Contains("Certificate matches criteria: CN=beta"));

    std::list<CCertificate*> chosen;
    // One of the two criteria may be null, but not both: the rows above pass no issuer list, and
    // IssuerLists passes no entry.
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, m_store.GetCertificates(nullptr, nullptr, chosen));
    // A null certificate ends the walk.
    m_store.clients.insert(m_store.clients.begin(), std::vector<unsigned char>());
    // The entry sets no criteria and four usable certificates follow the null one, yet nothing may
    // be selected.
    CERT_ENTRY entry = Entry();
    EXPECT_EQ(CERTSTORE_ERROR_NULL_POINTER, m_store.GetCertificates(&entry, nullptr, chosen));
    EXPECT_TRUE(chosen.empty());
    // The error of the enumeration is passed on as it is. The null certificate still leads the
    // list but no longer decides the result.
    m_store.enumerateResult = CERTSTORE_ERROR_CERT_NOT_FOUND;
    EXPECT_EQ(CERTSTORE_ERROR_CERT_NOT_FOUND, m_store.GetCertificates(&entry, nullptr, chosen));
    EXPECT_TRUE(chosen.empty());
}

TEST_F(CertStoreSelection, IssuerLists)
{
    const std::string ca = "basicConstraints = critical, CA:true\nkeyUsage = keyCertSign\n";
    const std::vector<unsigned char> root = Certificate("RootCA", ca);
    const std::vector<unsigned char> intermediate = Certificate("IssuingCA", ca, "RootCA");
    const std::vector<unsigned char> other = Certificate("OtherCA", ca);
    // OtherCA is in the pool but did not issue anything above alpha, so beta's chain leads to a
    // different root than alpha's.
    m_store.authorities = {root, intermediate, other};
    m_store.clients = {Certificate("alpha", "", "IssuingCA"), Certificate("beta", "", "OtherCA"),
                       Certificate("gamma", "", "OtherCA")};
    // gamma's chain cannot be fetched: only a certain "not found" rejects.
    COpenSSLCertificate* gamma = nullptr;
    // gamma is parsed only to learn its thumbprint, the key that makes its chain lookup fail in
    // the store.
    ASSERT_EQ(0, COpenSSLCertUtils::GetOpenSSLCertFromDER(static_cast<unsigned>(m_store.clients[2].size()),
                                                           m_store.clients[2].data(), gamma));
    std::string thumbprint;
    gamma->GetFingerprint(thumbprint, HASH_ALG_SHA1);
    delete gamma;
    m_store.chainFailures[thumbprint] = CERTSTORE_ERROR_PROVIDER_ERROR;

    // The root issued the intermediate, which issued alpha: anywhere in the chain counts.
    TestX509Ptr rootX509 = m_maker.Load("RootCA");
    long rc = -1;
    CCertNameList issuers(rc);
    // The list names only the root, not IssuingCA, which signed alpha directly. alpha can
    // therefore qualify only if the whole chain is searched.
    ASSERT_EQ(0, issuers.AddName(new CCertDistName(rc, X509_get_subject_name(rootX509.get()))));
    std::list<CCertificate*> chosen;
    // beta is dropped because its chain was built and does not contain the root. gamma stays
    // because a provider error leaves the question open. The order is again the reverse of the
    // enumeration.
    ASSERT_EQ(0, m_store.GetCertificates(nullptr, &issuers, chosen));
    EXPECT_EQ((std::vector<std::string>{"gamma", "alpha"}), CommonNames(chosen));
    m_store.FreeCertList(chosen);

    // Without gamma nothing else qualifies: the not-found code of beta.
    m_store.clients.pop_back();
    CCertNameList unknown(rc);
    // The list now names alpha itself. A certificate's own subject does not count as its issuer,
    // so alpha is rejected along with beta.
    TestX509Ptr alpha = m_maker.Load("alpha");
    ASSERT_EQ(0, unknown.AddName(new CCertDistName(rc, X509_get_subject_name(alpha.get()))));
    EXPECT_EQ(CERTSTORE_ERROR_CERT_NOT_FOUND, m_store.GetCertificates(nullptr, &unknown, chosen));
    EXPECT_TRUE(chosen.empty());

    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, m_store.certFromIssuerList(nullptr, &issuers));
}

TEST_F(CertStoreSelection, OpeningByThumbprintHashAndEntry)
{
    m_store.clients = {Certificate("alpha", ""), Certificate("beta", ""), Certificate("gamma", "")};
    // beta sits in the middle, so neither taking the first certificate nor taking the last would
    // pass.
    COpenSSLCertificate* beta = nullptr;
    ASSERT_EQ(0, COpenSSLCertUtils::GetOpenSSLCertFromDER(static_cast<unsigned>(m_store.clients[1].size()),
                                                           m_store.clients[1].data(), beta));
    std::string sha1;
    std::string sha512;
    beta->GetFingerprint(sha1, HASH_ALG_SHA1);
    beta->GetFingerprint(sha512, HASH_ALG_SHA512);
    delete beta;
    std::string lower = sha1;
    // The lower-case copy shows that the case of the hex digits does not matter. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Row {
        std::string thumbprint;
        eHashAlg algorithm;
        long result;
    };
    // The codes tell three failures apart. An empty or overlong text is a bad parameter of the
    // store, a character that is not a hex digit such as G gives the global code, and a readable
    // thumbprint without a match is not found. Cutting SHA-1 to 38 digits leaves 19 bytes, which
    // must not match the 20 of beta as a prefix.
    const Row rows[] = {
        {sha1, HASH_ALG_SHA1, 0},
        {lower, HASH_ALG_SHA1, 0},
        {sha1 + "F", HASH_ALG_SHA1, 0},            // an unpaired last digit is not read
        {sha512 + "0", HASH_ALG_SHA512, 0},         // 129 characters: 64 bytes
        {sha512 + "00", HASH_ALG_SHA512, CERTSTORE_ERROR_BAD_PARAMETER}, // 130 characters
        {"", HASH_ALG_SHA1, CERTSTORE_ERROR_BAD_PARAMETER},
        {std::string(40, '0'), HASH_ALG_SHA1, CERTSTORE_ERROR_CERT_NOT_FOUND},
        {sha1.substr(0, 38), HASH_ALG_SHA1, CERTSTORE_ERROR_CERT_NOT_FOUND}, // length differs
        {sha1.substr(0, 39) + "G", HASH_ALG_SHA1, GLOBAL_ERROR_BAD_PARAMETER},
    };
    for (const Row& row : rows) {
        CCertificate* opened = nullptr;
        EXPECT_EQ(row.result, m_store.OpenCertificate(row.thumbprint, opened, row.algorithm)) << row.thumbprint;
        // After a failure the list holds a single null, which FreeCertList accepts, so both
        // outcomes share the same cleanup.
        std::list<CCertificate*> one{opened};
        if (row.result == 0)
            EXPECT_EQ((std::vector<std::string>{"beta"}), CommonNames(one)) << row.thumbprint;
        else
            EXPECT_EQ(nullptr, opened);
        m_store.FreeCertList(one);
    }
    CCertificate* opened = nullptr;
    // The cast selects the overload that takes a hash, as a bare nullptr would also fit the one
    // that takes an entry.
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, m_store.OpenCertificate(static_cast<CERT_HASH*>(nullptr), opened));

    CERT_ENTRY entry = Entry();
    SetText(entry.commonName, sizeof(entry.commonName), "gamma");
    ASSERT_EQ(0, m_store.OpenCertificate(&entry, opened));
    std::list<CCertificate*> one{opened};
    EXPECT_EQ((std::vector<std::string>{"gamma"}), CommonNames(one));
    m_store.FreeCertList(one);
    // An entry that nothing matches gives not found here, whereas GetCertificates returned 0 with
    // an empty list for the same kind of mismatch. opened still holds the address of the freed
    // gamma, so the null check shows that the call resets it.
    SetText(entry.commonName, sizeof(entry.commonName), "nobody");
    EXPECT_EQ(CERTSTORE_ERROR_CERT_NOT_FOUND, m_store.OpenCertificate(&entry, opened));
    EXPECT_EQ(nullptr, opened);
}

TEST_F(CertStoreSelection, EntriesListsAndConversion)
{
    CERT_ENTRY criteria = Entry();
    CERT_ENTRY candidate = Entry();
    SetText(candidate.commonName, sizeof(candidate.commonName), "alpha");
    SetText(candidate.subject, sizeof(candidate.subject), "O=Example, CN=alpha");
    candidate.hash = {HASH_ALG_SHA1, 2, {1, 2}};
    // Criteria left empty are not compared, so an entry without any accepts every candidate.
    EXPECT_TRUE(CCertStore::compareCertEntry(criteria, candidate));
    // The same algorithm and length with one differing byte is enough to reject.
    criteria.hash = {HASH_ALG_SHA1, 2, {1, 3}};
    EXPECT_FALSE(CCertStore::compareCertEntry(criteria, candidate));
    criteria.hash = {HASH_ALG_SHA256, 2, {1, 3}}; // another algorithm skips the test
    EXPECT_TRUE(CCertStore::compareCertEntry(criteria, candidate));
    // The common name must match as a whole, so the prefix "alph" is rejected.
    SetText(criteria.commonName, sizeof(criteria.commonName), "alph");
    EXPECT_FALSE(CCertStore::compareCertEntry(criteria, candidate));
    SetText(criteria.commonName, sizeof(criteria.commonName), "alpha");
    SetText(criteria.subject, sizeof(criteria.subject), "O=Example, CN=alpha");
    EXPECT_TRUE(CCertStore::compareCertEntry(criteria, candidate));
    // Compared directly, hashes of different algorithms are unequal. Only compareCertEntry treats
    // that case as no criterion.
    EXPECT_TRUE(CCertStore::compareCertHash(candidate.hash, candidate.hash));
    EXPECT_FALSE(CCertStore::compareCertHash(candidate.hash, criteria.hash));

    const std::vector<unsigned char> der = Certificate("alpha", "");
    long rc = -1;
    std::list<CCertificate*> list{nullptr, new COpenSSLCertificate(rc), new COpenSSLCertificate(rc)};
    // The null element is counted too, so the result is the length of the list and not the number
    // of objects deleted.
    EXPECT_EQ(3u, m_store.FreeCertList(list));
    EXPECT_TRUE(list.empty());

    COpenSSLCertificate* source = nullptr;
    ASSERT_EQ(0, COpenSSLCertUtils::GetOpenSSLCertFromDER(static_cast<unsigned>(der.size()), der.data(), source));
    CFileCertificate* converted = nullptr;
    ASSERT_EQ(0, m_store.ConvertToCertSubClass(source, converted));
    // The converted certificate takes its type from the store that converts it, and its DER must
    // equal the source byte for byte.
    EXPECT_EQ(CERT_STORE_FILE_USER, converted->GetStoreType());
    unsigned int length = 0;
    unsigned char* bytes = nullptr;
    // The buffer is allocated for the caller, who releases it with delete[].
    ASSERT_EQ(0, converted->GetCertDERAlloc(length, bytes));
    EXPECT_EQ(der, std::vector<unsigned char>(bytes, bytes + length));
    delete[] bytes;
    delete converted;
    delete source;
    // converted still points to the object deleted above, so the next check proves that it is set
    // to null even when the source is rejected.
    EXPECT_EQ(CERTSTORE_ERROR_BAD_PARAMETER, m_store.ConvertToCertSubClass(nullptr, converted));
    EXPECT_EQ(nullptr, converted);
    // Starts as true, so that the false expected below must have been written by the call.
    bool revocation = true;
    EXPECT_EQ(0, m_store.GetSystemCertRevocationFlag(revocation));
    EXPECT_FALSE(revocation);
}
} // namespace

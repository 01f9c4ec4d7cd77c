// The enrollment driver: its subject-name builder (NAME=value attributes in,
// DER out), its settings, and whole enrollments against a scripted CA whose
// requests the test carries, as the driver's caller does.
#include "crypto/CCertSCEPEnroller.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "OpensslCli.h"
#include "ScepScriptedCa.h"
#include "ScopedTempDir.h"
#include "crypto/CertResultCodes.h"
#include "crypto/scep/scep_bundle.h"
#include "crypto/scep/scep_base.h"

using namespace sceptest;

namespace {

// Turns DER into comparable text. An empty name decodes and gives an empty string, while bytes
// that are no name give the marker, so the two stay apart.
std::string OneLine(const std::vector<unsigned char>& der)
{
    const unsigned char* cursor = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size()));
    if (name == nullptr)
        return "(undecodable)";
    char text[512];
    // Given a buffer, the function writes into it and cuts the text at its size, so the test names
    // must stay well under 512 characters.
    X509_NAME_oneline(name, text, sizeof(text));
    X509_NAME_free(name);
    return text;
}

TEST(CCertSCEPEnroller, AttributesBuildTheNameInOrder)
{
    // All rows go to the same enroller and build up one name, so their order is the order expected
    // in the final string.
    struct Row {
        const char* pair;
        long result;
    } rows[] = {
        {"CN=user", 0},
        {"o=Org", 0},        // names in any case
        {"SP=State", 0},     // the second name of stateOrProvinceName
        {"EA=a@b.test", 0},
        {"T=a=b", 0},        // the value is everything after the first '='
        {"XX=1", CERTSCEPENROLLER_ERROR_UNKNOWN},
        {"CN", CERTSCEPENROLLER_ERROR_UNKNOWN},
        {"C=TooLong", CERTSCEPENROLLER_ERROR_UNKNOWN}, // OpenSSL refuses a three-letter country
        {"GENQ=Jr", 0},
    };
    CCertSCEPEnroller enroller;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pair);
        // Wrapping the text in std::string selects the form that takes a whole pair; the next test
        // uses the one with name and value apart.
        EXPECT_EQ(row.result, enroller.AddDistNameAttribute(std::string(row.pair)));
    }
    std::vector<unsigned char> der;
    ASSERT_EQ(0, enroller.GetDistNameDER(der));
    // The six accepted rows appear in order and the three refused ones leave no trace. For
    // example, T=a=b splits at its first equals sign and becomes a title with the value a=b.
    EXPECT_EQ("/CN=user/O=Org/ST=State/emailAddress=a@b.test/title=a=b/generationQualifier=Jr", OneLine(der));
}

TEST(CCertSCEPEnroller, NoNameGivesNoDer)
{
    CCertSCEPEnroller enroller;
    // The old content must be gone after the failure, so a caller cannot take stale bytes for a
    // name.
    std::vector<unsigned char> der{1, 2, 3};
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_NULL_POINTER, enroller.GetDistNameDER(der));
    EXPECT_TRUE(der.empty());

    ASSERT_EQ(0, enroller.AddDistNameAttribute(std::string("CN"), std::string("first")));
    // Clearing brings back the state without a name, and a new name can then be started: only the
    // second CN appears in the result.
    enroller.ClearDistName();
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_NULL_POINTER, enroller.GetDistNameDER(der));
    ASSERT_EQ(0, enroller.AddDistNameAttribute(std::string("CN"), std::string("second")));
    ASSERT_EQ(0, enroller.GetDistNameDER(der));
    EXPECT_EQ("/CN=second", OneLine(der));
}

TEST(CCertSCEPEnroller, DistNameListsStopAtTheFirstBadPair)
{
    // The third column shows what is left after a failure. Pairs added before the bad one stay, so
    // CN=a, XX=1, O=b leaves /CN=a and never reaches O.
    struct Row {
        const char* list;
        long result;
        const char* name;
    } rows[] = {
        {"CN=user, O=Org, ou=Unit", 0, "/CN=user/O=Org/OU=Unit"},
        {"CN=a=b", 0, "/CN=a=b"},
        {"XX=1", CERTSCEPENROLLER_ERROR_UNKNOWN, ""},  // the name exists, empty
        {"CN", CERTSCEPENROLLER_ERROR_UNKNOWN, "(none)"},
        {"CN=a, XX=1, O=b", CERTSCEPENROLLER_ERROR_UNKNOWN, "/CN=a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        // A new enroller for each row, because a failed list leaves its first part behind and
        // would mix with the next row.
        CCertSCEPEnroller enroller;
        EXPECT_EQ(row.result, enroller.AddDistNameAttributes(row.list));
        std::vector<unsigned char> der;
        // Separates no name at all, shown as (none), from a name without attributes, shown as an
        // empty string. An unknown attribute leaves the second, a pair without an equals sign the
        // first.
        EXPECT_EQ(row.name, enroller.GetDistNameDER(der) == 0 ? OneLine(der) : std::string("(none)"));
    }
}

TEST(CCertSCEPEnroller, DistNameDerRoundTrips)
{
    CCertSCEPEnroller source;
    ASSERT_EQ(0, source.AddDistNameAttributes("CN=user, O=Org, C=DE"));
    std::vector<unsigned char> der;
    ASSERT_EQ(0, source.GetDistNameDER(der));

    CCertSCEPEnroller copy;
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_BAD_PARAMETER, copy.SetDistNameDER({}));
    // Undecodable DER: the name holder's own code.
    EXPECT_EQ(CERTSTORE_ERROR_MEMALLOC_FAILED, copy.SetDistNameDER({0x30, 0x05, 0x01}));
    std::vector<unsigned char> again;
    // After both refusals the enroller still has no name; the failed decode did not leave half of
    // one.
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_NULL_POINTER, copy.GetDistNameDER(again));
    ASSERT_EQ(0, copy.SetDistNameDER(der));
    ASSERT_EQ(0, copy.GetDistNameDER(again));
    // Comparing bytes and not text also covers the string types, which the one-line form would
    // hide.
    EXPECT_EQ(der, again);
}

TEST(CCertSCEPEnroller, RequestTargetsAndBadInput)
{
    CCertSCEPEnroller enroller;
    // A leftover value shows that the target is emptied when the request is refused.
    std::string target = "stale";
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_NOT_INITIALIZED, enroller.GetRequestData(target));
    EXPECT_EQ("", target);
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_NOT_INITIALIZED, enroller.getCACerts());
    // Only the scheme sets this address apart in kind from the ones accepted below, which start
    // with http.
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_UNEXPECTED, enroller.Initialize("ftp://ca/x"));

    ASSERT_EQ(0, enroller.Initialize("http://ca.test/cgi-bin/pkiclient.exe"));
    ASSERT_EQ(0, enroller.GetRequestData(target));
    // With no domain set, the message parameter falls back to CAIdentifier.
    EXPECT_EQ("/cgi-bin/pkiclient.exe?operation=GetCACert&message=CAIdentifier", target);
    // The GetCACert request is out: nothing more to send until its answer came.
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_BAD_PARAMETER, enroller.GetRequestData(target));

    // An unlikely starting value tells the cases apart: a call refused for its arguments leaves it
    // at 1234, while a response that was examined and rejected sets it to -1.
    int delay = 1234;
    const unsigned char body[] = {1};
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_BAD_PARAMETER, enroller.ProcessResponse(body, 0, "HTTP/1.0 200 OK\r\n\r\n", delay));
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_BAD_PARAMETER, enroller.ProcessResponse(body, 1, "", delay));
    EXPECT_EQ(1234, delay);
    // Status 200 is not enough: an HTML page in place of a certificate fails the CA step.
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_CACERT_REQUEST_FAILED,
              enroller.ProcessResponse(body, 1, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", delay));
    EXPECT_EQ(-1, delay);
    std::vector<unsigned char> p12;
    // No enrollment has completed, so there is no certificate to export.
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_UNEXPECTED, enroller.GetPKCS12("pw", p12));

    // A domain of our own; through a proxy the target is absolute and no longer a path.
    ASSERT_EQ(0, enroller.Initialize("http://ca.test:8080/scep"));
    // Set before the request is fetched, because the domain becomes part of the target, as the
    // next check shows.
    enroller.SetCADomain("myca");
    ASSERT_EQ(0, enroller.GetRequestData(target));
    EXPECT_EQ("/scep?operation=GetCACert&message=myca", target);
    ASSERT_EQ(0, enroller.Initialize("http://ca.test:8080/scep"));
    ASSERT_EQ(0, enroller.SetProxy("proxy.test", 3128, "", ""));
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_MALFORMED_REQUEST, enroller.GetRequestData(target));
}

TEST(CCertSCEPEnroller, SubjectAltNameValidation)
{
    CCertSCEPEnroller enroller;
    // The list is checked as written. An empty element, a trailing comma, a missing scheme or a
    // space after a comma each refuse the whole text, so callers have to normalise it beforehand.
    struct Row {
        const char* text;
        long result;
    } rows[] = {
        {"DNS:host1,IP:10.0.0.1", 0},
        {"email:a@b.test,URI:http://x.test/,RID:1.2.3,dirName:sect,otherName:1.2.3;UTF8:x", 0},
        {"DNS:host1, IP:10.0.0.1", CERTSCEPENROLLER_ERROR_BAD_PARAMETER},  // no trimming
        {"DNS:host1,,IP:10.0.0.1", CERTSCEPENROLLER_ERROR_BAD_PARAMETER},
        {"DNS:host1,", CERTSCEPENROLLER_ERROR_BAD_PARAMETER},
        {"host1", CERTSCEPENROLLER_ERROR_BAD_PARAMETER},
        {"dns:host1", CERTSCEPENROLLER_ERROR_BAD_PARAMETER},  // schemes are case-sensitive
        {"DNS", CERTSCEPENROLLER_ERROR_BAD_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.result, enroller.validateSubjectAltName(row.text));
    }
}

// A driver set up for the scripted CA on port, with a subject.
void Prepare(CCertSCEPEnroller& enroller, int port)
{
    // The port is the one the scripted CA returned from Start, so the CA must be running first.
    // The function returns void because ASSERT requires it.
    ASSERT_EQ(0, enroller.Initialize("http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/pkiclient.exe"));
    ASSERT_EQ(0, enroller.AddDistNameAttributes("CN=enrolled user, O=Test Org"));
}

TEST(CCertSCEPEnroller, EnrollsAgainstTheScriptedCaIntoPkcs12)
{
    // The whole enrollment runs once per mode with a new CA, enroller and log, so nothing carries
    // over from the first pass.
    for (const bool raMode : {false, true}) {
        SCOPED_TRACE(raMode ? "RA mode" : "CA only");
        // Capturing starts before the secrets are set, so the checks at the end cover the whole
        // enrollment.
        ScopedLogCapture capture;
        TestLogFront front;
        ScriptedCa ca(raMode);
        const int port = ca.Start();
        ASSERT_NE(0, port);
        CCertSCEPEnroller enroller;
        Prepare(enroller, port);
        enroller.SetChallengePW("challenge-secret-1");
        enroller.SetSubjectAltName("DNS:host1,IP:10.0.0.1");
        enroller.SetSubjectAltName("DNS:host2, IP:10.0.0.2");  // refused: the first stays
        enroller.SetKeyUsage(CCertSCEPEnroller::KEY_USAGE_KEY_ENCIPHERMENT);
        int requests = 0;
        // CarryEnrollment plays the caller's part: it moves each request to the CA and each answer
        // back until the driver is done or fails. The whole log is printed if it does not return
        // 0.
        ASSERT_EQ(0, CarryEnrollment(enroller, port, requests)) << capture->All();
        // One request fetches the CA certificate and one enrolls.
        EXPECT_EQ(2, requests);

        std::vector<unsigned char> p12;
        // This password protects only the exported file. It differs from the challenge password,
        // so the log checks can tell which of them leaked.
        ASSERT_EQ(0, enroller.GetPKCS12("p12-secret-2", p12));
        Pkcs12Content content;
        ASSERT_TRUE(ParsePkcs12(p12, "p12-secret-2", content));
        EXPECT_EQ(1u, content.ca.size());  // only CA certificates travel with it
        // The exported certificate must belong to the exported key; otherwise the file would open
        // and still be useless as an identity.
        EXPECT_EQ(1, X509_check_private_key(content.cert.get(), content.key.get()));
        EXPECT_EQ(2048, EVP_PKEY_get_bits(content.key.get()));
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(content.cert.get()), subject, sizeof(subject));
        EXPECT_STREQ("/CN=enrolled user/O=Test Org", subject);
        EXPECT_EQ(X509_V_OK, X509_check_issued(ca.caCert.get(), content.cert.get()));

        // The request the CA decoded: the PKCS#10 with our settings, signed by our key.
        const auto seen = ca.SeenRequests();
        // Fatal, because the entries are indexed right after it.
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ("GetCACert", seen[0].operation);
        EXPECT_EQ("GET", seen[1].method);  // the driver never asks for the capabilities
        ASSERT_TRUE(seen[1].decoded);
        EXPECT_TRUE(seen[1].message.signatureOk);
        EXPECT_EQ("19", seen[1].message.messageType);
        // The decoder moves this pointer along, so it is a separate variable and not the vector's
        // own.
        const unsigned char* cursor = seen[1].message.inner.data();
        X509ReqPtr csr(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(seen[1].message.inner.size())));
        ASSERT_TRUE(csr);
        // The request is verified with the public key it contains, which shows that the sender
        // holds the matching private key.
        EXPECT_EQ(1, X509_REQ_verify(csr.get(), X509_REQ_get0_pubkey(csr.get())));
        // The extension stack and the two values decoded from it are allocated for the caller, and
        // each is freed with its own function once it has been checked.
        STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(csr.get());
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
        // One DNS name and one address, from the single text with two elements that was accepted.
        EXPECT_EQ(2, sk_GENERAL_NAME_num(names));
        GENERAL_NAMES_free(names);
        auto* usage = static_cast<ASN1_BIT_STRING*>(X509V3_get_d2i(extensions, NID_key_usage, nullptr, nullptr));
        ASSERT_NE(nullptr, usage);
        EXPECT_TRUE(ASN1_BIT_STRING_get_bit(usage, 2));   // keyEncipherment
        EXPECT_FALSE(ASN1_BIT_STRING_get_bit(usage, 0));  // no digitalSignature
        ASN1_BIT_STRING_free(usage);
        sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
        // Starting at -1 searches from the first attribute. The result is an index, negative when
        // the attribute is absent, so it is checked before use.
        const int password = X509_REQ_get_attr_by_NID(csr.get(), NID_pkcs9_challengePassword, -1);
        ASSERT_GE(password, 0);
        EXPECT_EQ("challenge-secret-1", Printable(X509_REQ_get_attr(csr.get(), password)));

        // No secret reached the log.
        EXPECT_FALSE(capture->Contains("challenge-secret-1"));
        EXPECT_FALSE(capture->Contains("p12-secret-2"));
    }
}

TEST(CCertSCEPEnroller, Pkcs12MatchesTheOpensslCommand)
{
    ScriptedCa ca;
    const int port = ca.Start();
    ASSERT_NE(0, port);
    CCertSCEPEnroller enroller;
    Prepare(enroller, port);
    int requests = 0;
    ASSERT_EQ(0, CarryEnrollment(enroller, port, requests));
    std::vector<unsigned char> p12;
    // A password with a space, which has to be quoted on the command line below to stay one
    // argument.
    ASSERT_EQ(0, enroller.GetPKCS12("pass word", p12));
    OpensslCli cli;
    ASSERT_TRUE(cli.Ready());
    cli.Write("enrolled.p12", p12);
    // 3DES for key and certificates, a SHA-1 MAC of one iteration.
    ASSERT_TRUE(cli.Run("pkcs12 -in enrolled.p12 -info -noout -passin 'pass:pass word'"));
    // The description printed by -info goes to the error stream and not to standard output.
    const std::vector<unsigned char> printed = cli.Read("stderr.txt");
    const std::string info(printed.begin(), printed.end());
    EXPECT_NE(std::string::npos, info.find("MAC: sha1, Iteration 1")) << info;
    EXPECT_NE(std::string::npos, info.find("pbeWithSHA1And3-KeyTripleDES-CBC")) << info;
    // The counterpart to the successful run: the command refuses another password, so the file is
    // really protected by the one given.
    EXPECT_FALSE(cli.Run("pkcs12 -in enrolled.p12 -info -noout -passin pass:wrong"));
}

TEST(CCertSCEPEnroller, CaAnswersOtherThanSuccess)
{
    // The log text is part of each row because three of the four cases share one result code, and
    // only the message shows which check refused the answer.
    struct Row {
        const char* name;
        Action action;
        long result;
        const char* logged;
    } rows[] = {
        {"pending", Action::Pending, CERTSCEPENROLLER_ERROR_POLLING_NOT_SUPPORTED, "Unsupported SCEP polling mode"},
        {"failure", Action::Failure, CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED, "Failure code returned by CA"},
        {"bad nonce", Action::WrongNonce, CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED, "corrupted nonce received"},
        {"foreign signer", Action::WrongSigner, CERTSCEPENROLLER_ERROR_CERT_REQUEST_FAILED,
         "Could not verify signature."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedLogCapture capture;
        TestLogFront front;
        ScriptedCa ca;
        // The script is set before the CA starts, so it is in place when the first request
        // arrives.
        ca.Script({row.action});
        const int port = ca.Start();
        CCertSCEPEnroller enroller;
        Prepare(enroller, port);
        int requests = 0;
        EXPECT_EQ(row.result, CarryEnrollment(enroller, port, requests));
        EXPECT_TRUE(capture->Contains(row.logged)) << capture->All();
        // The step still waits for an answer: nothing to send, no PKCS#12 key yet.
        std::string target;
        // A failed answer does not move the driver on or make it repeat the request. Another
        // attempt needs a fresh start.
        EXPECT_EQ(CERTSCEPENROLLER_ERROR_BAD_PARAMETER, enroller.GetRequestData(target));
    }
}

TEST(CCertSCEPEnroller, CaThumbprintIsCheckedExactly)
{
    ScriptedCa ca;
    const int port = ca.Start();
    // Both strings are allocated by the C library and are freed after the loop, since the rows and
    // the log comparison use them until then.
    char* sha1 = scep_cert_fingerprint(ca.caCert.get(), SCEP_HASH_SHA1);
    char* md5 = scep_cert_fingerprint(ca.caCert.get(), SCEP_HASH_MD5);
    std::string lower = sha1;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Row {
        std::string expected;
        long result;
    } rows[] = {{"", 0}, {sha1, 0}, {md5, 0}, {lower, CERTSCEPENROLLER_ERROR_CA_THUMBPRINT_MISMATCH},
                {std::string(sha1).substr(0, 10), CERTSCEPENROLLER_ERROR_CA_THUMBPRINT_MISMATCH}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        ScopedLogCapture capture;
        TestLogFront front;
        CCertSCEPEnroller enroller;
        Prepare(enroller, port);
        enroller.SetCAFingerprint(row.expected);
        std::string target;
        // The first exchange is carried by hand so that the result of this one response can be
        // seen before any enrollment request.
        ASSERT_EQ(0, enroller.GetRequestData(target));
        std::string headers;
        Bytes body;
        ASSERT_TRUE(HttpGet(port, target, headers, body));
        // The starting value -5 makes the 0 after success visible as something the call wrote.
        int delay = -5;
        EXPECT_EQ(row.result, enroller.ProcessResponse(body.data(), static_cast<unsigned>(body.size()), headers, delay));
        std::string fingerprint;
        // The fingerprint can be read after a mismatch too, and it is the SHA-1 one whichever
        // digest was expected. A caller can therefore show the user what the CA presented.
        ASSERT_EQ(0, enroller.GetCAFingerprint(fingerprint));
        EXPECT_EQ(sha1, fingerprint);
        if (row.result != 0) {
            EXPECT_TRUE(capture->Contains("CA certificate thumbprint mismatch: expected " + row.expected + ", SHA1 " +
                                          sha1 + ", MD5 " + md5));
            // After a mismatch the driver gives out no enrollment request, so nothing is sent to a
            // CA that failed the check.
            EXPECT_EQ(CERTSCEPENROLLER_ERROR_BAD_PARAMETER, enroller.GetRequestData(target));
        } else {
            EXPECT_EQ(0, delay);
        }
        // The direct fetch over the library's own transport checks the same way.
        EXPECT_EQ(row.result, enroller.getCACerts());
    }
    std::free(sha1);
    std::free(md5);
}

TEST(CCertSCEPEnroller, FipsModeDropsTheMd5Thumbprint)
{
    ScriptedCa ca;
    const int port = ca.Start();
    char* md5 = scep_cert_fingerprint(ca.caCert.get(), SCEP_HASH_MD5);
    const std::string expected = md5;
    std::free(md5);
    ScopedLogCapture capture;
    TestLogFront front;
    CCertSCEPEnroller enroller;
    Prepare(enroller, port);
    // Fetched while no thumbprint is expected, so the certificate is already held and the two
    // validations below need no further transfer.
    ASSERT_EQ(0, enroller.getCACerts());
    enroller.SetCAFingerprint(expected);
    // The baseline: the same MD5 value is accepted before the switch, so the later mismatch can
    // come only from FIPS mode.
    EXPECT_EQ(0, enroller.validateCAThumbPrint());
    // This process only: OpenSSL's FIPS property, as a FIPS-mode process has it.
    ASSERT_EQ(1, EVP_default_properties_enable_fips(nullptr, 1));
    EXPECT_EQ(CERTSCEPENROLLER_ERROR_CA_THUMBPRINT_MISMATCH, enroller.validateCAThumbPrint());
    EXPECT_TRUE(capture->Contains(", MD5 N/A"));
    // The property applies to the default library context of the whole process, so it is switched
    // off again to keep later tests unaffected.
    EVP_default_properties_enable_fips(nullptr, 0);
}

TEST(CCertSCEPEnroller, KeyUsageWords)
{
    // The words are written as configuration names, and the loop below turns them into the form
    // OpenSSL prints, so the table stays readable.
    struct Row {
        int flags;
        const char* words;
    } rows[] = {
        {0x1F, "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"},
        {4, "keyEncipherment"},
        {1 | 16, "digitalSignature,dataEncipherment"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words);
        ScriptedCa ca;
        const int port = ca.Start();
        CCertSCEPEnroller enroller;
        Prepare(enroller, port);
        enroller.SetKeyUsage(row.flags);
        int requests = 0;
        ASSERT_EQ(0, CarryEnrollment(enroller, port, requests));
        const auto seen = ca.SeenRequests();
        ASSERT_EQ(2u, seen.size());
        const unsigned char* cursor = seen[1].message.inner.data();
        X509ReqPtr csr(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(seen[1].message.inner.size())));
        ASSERT_TRUE(csr);
        STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(csr.get());
        // The printed text is a separate allocation, released with free, while the extension
        // itself stays inside the stack.
        char* printed = scep_x509_ext_to_str(scep_find_extension(extensions, NID_key_usage));
        std::string expected = row.words;
        // The critical mark is a property of the extension and not one of its words, so its 9
        // characters, comma included, are cut off here and the flag is checked separately below.
        const bool critical = expected.rfind("critical,", 0) == 0;
        if (critical)
            expected = expected.substr(9);
        // OpenSSL prints the words capitalised and spaced.
        std::string words;
        // A comma gains a space, the first letter of a word becomes upper case, and an inner
        // capital gets a space before it. For example, digitalSignature,dataEncipherment becomes
        // "Digital Signature, Data Encipherment".
        for (size_t i = 0; i < expected.size(); ++i) {
            const char c = expected[i];
            if (c == ',')
                words += ", ";
            else if (i == 0 || expected[i - 1] == ',')
                words += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            else if (std::isupper(static_cast<unsigned char>(c)))
                words += std::string(" ") + c;
            else
                words += c;
        }
        ASSERT_NE(nullptr, printed);
        EXPECT_EQ(words, printed);
        std::free(printed);
        EXPECT_EQ(critical ? 1 : 0,
                  X509_EXTENSION_get_critical(scep_find_extension(extensions, NID_key_usage)));
        // Freed last, because the lookup of the critical flag just above still reads an extension
        // that belongs to this stack.
        sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    }
}

} // namespace

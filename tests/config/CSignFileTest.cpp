/*
 * Exercises CSignFile on shell scripts and XML files that SignedFileMaker signs with a test key
 * chain. A signed file is a signed part, whose text carries its own length, time and name in
 * fixed-width fields, followed by a signature block: raw TLV for a script, a Base64 comment for
 * XML. Open only splits the file and checks its form; whether the signature matches is decided
 * separately, by the maker's VerifyBytes or, through OpenVerified, by an IVerifyFileSignature. The
 * helpers copy results out of the object for comparison, and the fixture's log capture ties each
 * failure to its message.
 */
#include "config/CSignFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "SignedFileMaker.h"
#include "foundation/IVerifyFileSignature.h"
#include "foundation/lBase64.h"
#include "ipc/CTLV.h"

namespace c_sign_file_test {

namespace {

const std::string kScriptBody = "echo signed\nexit 0\n";
const std::string kXmlBody = "<config><item>1</item></config>\n";

// Gives the exact ten-character form of the length field, lower case and padded with zeros: 300
// becomes "0x0000012c".
std::string Hex32(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string BinaryOf(const CSignFile& file)
{
    const unsigned char* data = nullptr;
    unsigned length = 0;
    if (file.GetBinary(data, length) != 0)
        return "<none>";
    return std::string(reinterpret_cast<const char*>(data), length);
}

// Asks twice: a null buffer must answer TLV_ERROR_INSUFFICIENT_BUFFER and set the length, then the
// second call fills a buffer of that size. Any other first answer is taken as no certificate and
// gives an empty vector, which the tests for unsigned files rely on.
std::vector<unsigned char> CertOf(const CCodeSignTlv& tlv, bool intermediate = false)
{
    unsigned length = 0;
    const long query = intermediate ? tlv.GetImCert(nullptr, length) : tlv.GetCert(nullptr, length);
    if (query != TLV_ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::vector<unsigned char> bytes(length);
    const long rc = intermediate ? tlv.GetImCert(bytes.data(), length) : tlv.GetCert(bytes.data(), length);
    return rc == 0 ? bytes : std::vector<unsigned char>();
}

// Uses the same two calls as CertOf, so a block without a signature comes back as an empty vector.
std::vector<unsigned char> SignatureOf(const CCodeSignTlv& tlv)
{
    unsigned length = 0;
    if (tlv.GetSignature(nullptr, nullptr, length, CCodeSignTlv::TLV_TYPE_SIGNATURE) != TLV_ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::vector<unsigned char> bytes(length);
    tlv.GetSignature(nullptr, bytes.data(), length, CCodeSignTlv::TLV_TYPE_SIGNATURE);
    return bytes;
}

std::vector<unsigned char> Serialised(const CCodeSignTlv& tlv)
{
    unsigned length = 0;
    // The return codes are not checked here; if the length stays 0 the result is empty and the
    // caller's comparison fails.
    tlv.GetCodeSignTlv(nullptr, length);
    std::vector<unsigned char> bytes(length);
    tlv.GetCodeSignTlv(bytes.data(), length);
    return bytes;
}

// One more TLV element (number 7) holding a shell line, as it travels.
std::string ShellLineElement()
{
    // The line feeds on both sides make the text a line of its own even when it stands among the
    // raw bytes behind a script.
    const std::string line = "\ntouch PWND\n";
    CTLV element;
    EXPECT_EQ(element.AddAttribute(7, static_cast<unsigned short>(line.size()),
                                   reinterpret_cast<const unsigned char*>(line.data())),
              0);
    unsigned length = 0;
    element.GetTLV(nullptr, length);
    std::string bytes(length, '\0');
    element.GetTLV(reinterpret_cast<unsigned char*>(bytes.data()), length);
    return bytes;
}

std::string Base64(const std::string& bytes)
{
    std::istringstream in(bytes);
    std::ostringstream out;
    // 76 is the line width that the signed XML test also demands of the block.
    lBase64::Encode(in, out, 76);
    return out.str();
}

class CSignFileTest : public ::testing::Test {
protected:
    // Writes an unsigned file of the kind and signs it into name.
    std::string MakeSigned(bool xml, const std::string& name, unsigned long long timestamp = 1700000000,
                           const std::string& objname = "tool.sh")
    {
        // The unsigned input stays beside the signed result under its own name, so tests using
        // different names do not overwrite each other.
        const std::string unsignedPath = dir / (name + ".unsigned");
        WriteTextFile(unsignedPath, xml ? SignedFileMaker::UnsignedXml(kXmlBody)
                                        : SignedFileMaker::UnsignedScript(kScriptBody));
        std::string step;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used
        // in a function that returns a string.
        EXPECT_TRUE(maker->Sign(unsignedPath, dir / name, objname, timestamp, &step)) << step;
        return dir / name;
    }

    // Opens path, expecting failure code with message in the log, and an empty object afterwards.
    void ExpectOpenFails(const std::string& path, long code, const std::string& message)
    {
        // Earlier records are dropped, so the message must come from this Open. The log is left as
        // it is at the end, and callers may check it further.
        capture->Clear();
        CSignFile file;
        EXPECT_EQ(file.Open(path.c_str()), code) << message;
        EXPECT_TRUE(capture->Contains(message)) << capture->All();
        const unsigned char* data = nullptr;
        unsigned length = 0;
        EXPECT_EQ(file.GetBinary(data, length), GLOBAL_ERROR_NOT_INITIALIZED);
        unsigned long long timestamp = 0;
        EXPECT_EQ(file.GetTimestamp(timestamp), GLOBAL_ERROR_NOT_INITIALIZED);
        CCodeSignTlv tlv;
        // The return code is not looked at; what matters is that no certificate is left over from
        // the file that failed.
        file.GetTlv(tlv);
        EXPECT_TRUE(CertOf(tlv).empty());
    }

    ScopedLogCapture capture;
    TestLogFront front;
    ScopedTempDir dir;
    // Made on first use: the key chain costs a dozen openssl runs.
    LazySignedFileMaker maker;
};

// Both kinds: signing in the documented order, then opening again, gives the
// signed part the signature was made over, the block, the time and the name.
TEST_F(CSignFileTest, SignedFilesOpenWithTheirSignedPartBlockTimeAndName)
{
    // Stops here if the key chain could not be made, so that a setup problem is not reported as a
    // failure of CSignFile.
    ASSERT_TRUE(maker->Ready());
    for (const bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "xml" : "script");
        // The time needs more than 32 bits, so a value cut to 32 bits on writing or reading would
        // show up as 0x23456789.
        const std::string path = MakeSigned(xml, xml ? "signed.xml" : "signed.sh", 0x123456789ULL, "tool.sh");
        const std::string onDisk = ReadTextFileOrEmpty(path);

        CSignFile file;
        ASSERT_EQ(file.Open(path.c_str()), 0);
        const std::string binary = BinaryOf(file);
        // The signed part must equal the start of the file byte for byte, which also shows that
        // the length was already correct on disk and Open had nothing to alter.
        EXPECT_EQ(onDisk.compare(0, binary.size(), binary), 0);
        // The length field counts the whole signed part, including the field itself. The tag in
        // front of it differs between XML and scripts.
        EXPECT_NE(binary.find(std::string(xml ? "VELTRANE_PX_BASE_SIZE=" : "BASH_BASE_SIZE=") +
                              Hex32(static_cast<unsigned>(binary.size()))),
                  std::string::npos);
        // The body must close the signed part, with no byte of the signature block taken in behind
        // it.
        EXPECT_EQ(binary.substr(binary.size() - (xml ? kXmlBody : kScriptBody).size()), xml ? kXmlBody : kScriptBody);

        CCodeSignTlv tlv;
        ASSERT_EQ(file.GetTlv(tlv), 0);
        EXPECT_EQ(tlv.IsValid(), 0);
        EXPECT_EQ(CertOf(tlv), maker->LeafDer());
        EXPECT_EQ(CertOf(tlv, true), maker->IntermediateDer());
        // Checks the signature against the bytes GetBinary hands out, since those are what a
        // caller goes on to use.
        EXPECT_TRUE(maker->VerifyBytes(reinterpret_cast<const unsigned char*>(binary.data()), binary.size(),
                                      SignatureOf(tlv)));

        unsigned long long timestamp = 0;
        EXPECT_EQ(file.GetTimestamp(timestamp), 0);
        EXPECT_EQ(timestamp, 0x123456789ULL);
        // The time is written as sixteen hexadecimal digits, padded with zeros on the left.
        EXPECT_NE(binary.find("VELTRANE_PX_TIMESTAMP=0x0000000123456789"), std::string::npos);
        std::string name;
        EXPECT_EQ(file.GetObjname(name), 0);
        EXPECT_EQ(name, "tool.sh");

        // The block is the file's tail: raw TLV for a script, one Base64 comment for XML.
        const std::string block = onDisk.substr(binary.size());
        const std::vector<unsigned char> tlvBytes = Serialised(tlv);
        if (!xml) {
            // Equality here means that nothing stands before or after the TLV block in a signed
            // script.
            EXPECT_EQ(Bytes(block), tlvBytes);
            continue;
        }
        const std::string head = "<!--VELTRANE_PX_BASE64_SIGNATURE=";
        ASSERT_EQ(block.compare(0, head.size(), head), 0);
        ASSERT_EQ(block.substr(block.size() - 3), "-->");
        // Cuts off the opening tag and the three characters of "-->", leaving only the Base64 text
        // with its line feeds.
        const std::string base64 = block.substr(head.size(), block.size() - head.size() - 3);
        // Walks the text line by line. The last line may lack a line feed, in which case the end
        // of the text closes it.
        for (size_t start = 0; start < base64.size();) {
            const size_t end = base64.find('\n', start);
            EXPECT_LE((end == std::string::npos ? base64.size() : end) - start, 76u);
            start = end == std::string::npos ? base64.size() : end + 1;
        }
        WriteTextFile(dir / "block.b64", base64);
        std::string decoded;
        // Decodes with the system's base64 command instead of lBase64, so an error shared by the
        // project's encoder and decoder cannot hide.
        ASSERT_EQ(RunBounded("base64 -d '" + (dir / "block.b64") + "'", decoded), 0);
        EXPECT_EQ(Bytes(decoded), tlvBytes);
        // The file must still be well-formed XML with the signature comment behind the root
        // element.
        EXPECT_EQ(RunXmllint(path), 0);
    }
}

TEST_F(CSignFileTest, SignedScriptStillRunsAsAShellScript)
{
    ASSERT_TRUE(maker->Ready());
    const std::string path = MakeSigned(false, "run.sh");
    CSignFile file;
    ASSERT_EQ(file.Open(path.c_str()), 0);
    // Only the signed part is written out and run; the raw block behind it is left out.
    WriteTextFile(dir / "part.sh", BinaryOf(file));
    std::string output;
    // With -n the shell only parses the script, so a syntax error is told apart from a failure
    // while running.
    EXPECT_EQ(RunBounded("sh -n '" + (dir / "part.sh") + "'", output), 0);
    EXPECT_EQ(RunBounded("sh '" + (dir / "part.sh") + "'", output), 0);
    EXPECT_EQ(output, "signed\n");
}

TEST_F(CSignFileTest, UnsignedFileIsAllSignedPartWithItsLengthWrittenIn)
{
    const std::string text = SignedFileMaker::UnsignedScript(kScriptBody);
    WriteTextFile(dir / "plain.sh", text);
    CSignFile file;
    ASSERT_EQ(file.Open((dir / "plain.sh").c_str()), 0);
    const std::string binary = BinaryOf(file);
    ASSERT_EQ(binary.size(), text.size());
    std::string expected = text;
    // A length of zero stands for a file not signed yet, and Open fills in the full size. Both
    // texts are ten characters, so the size being recorded does not change by recording it.
    expected.replace(expected.find("0x00000000"), 10, Hex32(static_cast<unsigned>(text.size())));
    EXPECT_EQ(binary, expected);
    EXPECT_EQ(ReadTextFileOrEmpty(dir / "plain.sh"), text); // only Write changes the file
    CCodeSignTlv tlv;
    // GetTlv succeeds without a signature as well; the caller sees the difference only in the
    // empty block.
    ASSERT_EQ(file.GetTlv(tlv), 0);
    EXPECT_TRUE(CertOf(tlv).empty());
}

// Opening a signed file and then an unsigned one must not leave the first
// file's signature in place for the second.
TEST_F(CSignFileTest, NoSignatureOutlivesTheFileItCameFrom)
{
    ASSERT_TRUE(maker->Ready());
    const std::string signedPath = MakeSigned(false, "a.sh");
    WriteTextFile(dir / "b.sh", SignedFileMaker::UnsignedScript(kScriptBody));
    // One object is used for both files on purpose, since a new object would have nothing to carry
    // over.
    CSignFile file;
    ASSERT_EQ(file.Open(signedPath.c_str()), 0);
    ASSERT_EQ(file.Open((dir / "b.sh").c_str()), 0);
    CCodeSignTlv tlv;
    ASSERT_EQ(file.GetTlv(tlv), 0);
    EXPECT_TRUE(CertOf(tlv).empty());
    EXPECT_TRUE(SignatureOf(tlv).empty());
}

// A length field in upper case is read, rewritten in lower case, and the
// signature (made over the lower-case text) still matches.
TEST_F(CSignFileTest, UpperCaseLengthIsRewrittenInLowerCase)
{
    ASSERT_TRUE(maker->Ready());
    std::string body = kScriptBody;
    std::string text;
    // Lengthens the body by a two-byte comment line until the file size has a letter among its
    // hexadecimal digits. Without a letter, upper and lower case would be the same text and the
    // test would prove nothing.
    for (;; body = "#\n" + body) {
        text = SignedFileMaker::UnsignedScript(body);
        if (Hex32(static_cast<unsigned>(text.size())).find_first_of("abcdef", 2) != std::string::npos)
            break;
    }
    WriteTextFile(dir / "u.unsigned", text);
    ASSERT_TRUE(maker->Sign(dir / "u.unsigned", dir / "u.sh", "u.sh"));
    std::string onDisk = ReadTextFileOrEmpty(dir / "u.sh");
    const std::string lower = Hex32(static_cast<unsigned>(text.size()));
    std::string upper = lower;
    // Starts behind "0x", because a field beginning with "0X" is refused. Only the digits may
    // differ in case.
    for (size_t i = 2; i < upper.size(); ++i)
        upper[i] = static_cast<char>(toupper(upper[i]));
    // The replacement has the same length, so the signed part ends where it did and the block is
    // still found.
    onDisk.replace(onDisk.find(lower), lower.size(), upper);
    WriteTextFile(dir / "u.sh", onDisk);

    CSignFile file;
    ASSERT_EQ(file.Open((dir / "u.sh").c_str()), 0);
    const std::string binary = BinaryOf(file);
    EXPECT_NE(binary.find("BASH_BASE_SIZE=" + lower), std::string::npos);
    CCodeSignTlv tlv;
    ASSERT_EQ(file.GetTlv(tlv), 0);
    // The signature can match only if Open handed out the lower-case text, as the file on disk now
    // holds the upper-case one.
    EXPECT_TRUE(maker->VerifyBytes(reinterpret_cast<const unsigned char*>(binary.data()), binary.size(),
                                  SignatureOf(tlv)));
}

TEST_F(CSignFileTest, DamagedFilesFailWithTheirMessageAndLeaveTheObjectEmpty)
{
    ASSERT_TRUE(maker->Ready());
    const std::string script = ReadTextFileOrEmpty(MakeSigned(false, "s.sh"));
    const std::string xml = ReadTextFileOrEmpty(MakeSigned(true, "x.xml"));
    // Searches from the end because the signature comment is the last thing in the file. The two
    // halves are later joined again with damage in between or around.
    const size_t xmlBlock = xml.rfind("<!--VELTRANE_PX_BASE64_SIGNATURE=");
    ASSERT_NE(xmlBlock, std::string::npos);
    const std::string xmlPart = xml.substr(0, xmlBlock);
    const std::string xmlComment = xml.substr(xmlBlock);
    const std::string unsignedScript = SignedFileMaker::UnsignedScript(kScriptBody);

    // 15 is the length of "BASH_BASE_SIZE=" and 10 that of its value. Fields passed in are ten
    // characters long, so the rest of the file keeps its place.
    auto withLength = [&](const std::string& text, const std::string& field) {
        std::string changed = text;
        changed.replace(changed.find("BASH_BASE_SIZE=") + 15, 10, field);
        return changed;
    };
    // The signed script's length field rewritten so that a shell reading the
    // file runs a line of its own: the length, a blank, then the line.
    const size_t field = script.find("BASH_BASE_SIZE=") + 15;
    const unsigned signedLength = static_cast<unsigned>(std::stoul(script.substr(field, 10), nullptr, 16));
    char bare[16];
    // Printed without prefix or padding to leave room. The added text takes seven characters, so a
    // length of up to three digits fits: "2c0" and " \n>PWND" make exactly ten.
    std::snprintf(bare, sizeof(bare), "%x", signedLength);
    std::string smuggled = std::string(bare) + " \n>PWND";
    ASSERT_LE(smuggled.size(), 10u);
    // Blanks fill the field to its full width, so the only thing wrong with the file is the form
    // of the field, not the position of what follows.
    smuggled.resize(10, ' ');
    // Takes the text from behind the first "=", which belongs to the tag, up to the closing "-->"
    // and decodes it. A later case can then append an element to the TLV bytes and encode them
    // again as a well-formed comment.
    const std::string xmlBlockBytes = [&] {
        const size_t start = xmlComment.find('=') + 1;
        std::istringstream in(xmlComment.substr(start, xmlComment.size() - 3 - start));
        std::ostringstream out;
        lBase64::Decode(in, out);
        return out.str();
    }();
    struct Case {
        const char* name;
        std::string bytes;
        long code;
        std::string message;
    };
    // Each row damages one thing and names the code and message that belong to it. 0x00010000 is
    // 65536, far beyond the small script. In the XML rows, substr(4) drops "<!--" and substr(33)
    // drops that and the tag. Plain text behind a script's block does not parse as TLV, whereas a
    // well-formed extra element does and so has to be refused by its number. The two rows with
    // missing and upper-case prefix hold the right number and fail on form alone.
    const std::vector<Case> cases = {
        {"length beyond the file", withLength(unsignedScript, "0x00010000"), GLOBAL_ERROR_UNKNOWN,
         "Invalid Binary Length.  Binary length: [65536], File buffer length: [" +
             std::to_string(unsignedScript.size()) + "]"},
        {"length not hexadecimal", withLength(unsignedScript, "0x0000zz00"), GLOBAL_ERROR_UNKNOWN,
         "Unable to extract value from string"},
        {"negative length", withLength(unsignedScript, "-000000001"), GLOBAL_ERROR_UNKNOWN,
         "Unable to extract value from string"},
        {"length field cut short", "#!/bin/sh\n# BASH_BASE_SIZE=0x00", GLOBAL_ERROR_UNKNOWN,
         "CSignFile::getStringValue - Insufficient data"},
        {"no length field", "#!/bin/sh\nexit 0\n", GLOBAL_ERROR_BAD_HANDLE, "Unable to find BASH_BASE_SIZE="},
        {"neither kind", "MZ not a script\nBASH_BASE_SIZE=0x00000000\n", GLOBAL_ERROR_UNKNOWN,
         "CSignFile::getBinaryLength"},
        {"xml without comment end", xml.substr(0, xml.size() - 3), GLOBAL_ERROR_UNEXPECTED,
         "Unable to find Xml Comment postfix (\"-->\") in signature"},
        {"xml without comment start", xmlPart + xmlComment.substr(4), GLOBAL_ERROR_UNEXPECTED,
         "Unable to find Xml Comment prefix (\"<!--\") in signature"},
        {"xml without signature tag", xmlPart + "<!--" + xmlComment.substr(33), GLOBAL_ERROR_UNEXPECTED,
         "Unable to find signature tag (\"VELTRANE_PX_BASE64_SIGNATURE=\") in signature"},
        {"xml with data after the signature", xml + "<extra/>\n", GLOBAL_ERROR_UNEXPECTED,
         "Unexpected data around the signature comment"},
        {"xml with a second comment after the signature", xml + "<!-- x -->", GLOBAL_ERROR_UNEXPECTED,
         "Unexpected data around the signature comment"},
        {"xml with data before the signature", xmlPart + "<x/>" + xmlComment, GLOBAL_ERROR_UNEXPECTED,
         "Unexpected data around the signature comment"},
        {"xml signature not Base64", xmlPart + "<!--VELTRANE_PX_BASE64_SIGNATURE=%%%%-->", GLOBAL_ERROR_BAD_PARAMETER,
         "lBase64::Decode"},
        {"script with data after the block", script + "echo x\n", TLV_ERROR_INVALID_BUFFER,
         "CSignFile::setSignatureBuffer"},
        {"signed length carrying a line", withLength(script, smuggled), GLOBAL_ERROR_UNKNOWN,
         "Signed-part length field is not of the form 0x%08x"},
        {"signed length without its 0x", withLength(script, std::string(bare) + std::string(10 - strlen(bare), ' ')),
         GLOBAL_ERROR_UNKNOWN, "Signed-part length field is not of the form 0x%08x"},
        {"signed length with 0X", withLength(script, "0X" + script.substr(field + 2, 8)), GLOBAL_ERROR_UNKNOWN,
         "Signed-part length field is not of the form 0x%08x"},
        {"script with an element after the signature", script + ShellLineElement(), GLOBAL_ERROR_UNEXPECTED,
         "Unexpected element 7 after the signature in the signature block"},
        {"xml with an element after the signature",
         xmlPart + "<!--VELTRANE_PX_BASE64_SIGNATURE=" + Base64(xmlBlockBytes + ShellLineElement()) + "-->",
         GLOBAL_ERROR_UNEXPECTED, "Unexpected element 7 after the signature in the signature block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is reused for all rows, so each one replaces the damaged file before it.
        WriteTextFile(dir / "damaged", c.bytes);
        ExpectOpenFails(dir / "damaged", c.code, c.message);
    }
    ExpectOpenFails(dir / "missing", GLOBAL_ERROR_BAD_HANDLE, "CBinaryFile::Read");
    // Still looks at the records of the failed Open above, as the helper clears the log only at
    // its start.
    EXPECT_TRUE(capture->Contains(dir / "missing"));
    // A free-text record naming the file, not a failed-call record.
    EXPECT_TRUE(capture->Contains("CBinaryFile::Read file " + (dir / "missing"))) << capture->All();
    EXPECT_FALSE(capture->Contains("Invoked Function: CBinaryFile::Read")) << capture->All();
}

// A signed XML file is read by the XML layer once verified: one with a
// DOCTYPE (nested entities, an external entity) is refused, signed or not.
// Signing itself opens the file, so the signed form is signed with the
// keyword one letter off and then given its DOCTYPE.
TEST_F(CSignFileTest, XmlFilesWithADoctypeAreRefused)
{
    ASSERT_TRUE(maker->Ready());
    const std::string bodies[] = {
        "<!DOCTYPE config [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>\n"
        "<config><item>&b;</item></config>\n",
        "<!DOCTYPE config [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<config><item>&x;</item></config>\n",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        WriteTextFile(dir / "d.unsigned", SignedFileMaker::UnsignedXml(body));
        // The unsigned form is refused too, so the check does not depend on a signature being
        // present.
        ExpectOpenFails(dir / "d.unsigned", GLOBAL_ERROR_UNEXPECTED, "XML file with a DOCTYPE refused");
        std::string almost = SignedFileMaker::UnsignedXml(body);
        // Offset 8 is the last letter of "<!DOCTYPE". Changing one letter keeps the length, and
        // signing then accepts the file.
        almost[almost.find("<!DOCTYPE") + 8] = 'X';
        WriteTextFile(dir / "d.unsigned", almost);
        std::string step;
        ASSERT_TRUE(maker->Sign(dir / "d.unsigned", dir / "d.xml", "tool.sh", 1700000000, &step)) << step;
        std::string signedText = ReadTextFileOrEmpty(dir / "d.xml");
        // Puts the keyword back without moving a byte, so the length field and the block still
        // fit. The signature no longer matches the text, but Open does not test that, and the
        // refusal must name the DOCTYPE.
        signedText[signedText.find("<!DOCTYPX") + 8] = 'E';
        WriteTextFile(dir / "d.xml", signedText);
        ExpectOpenFails(dir / "d.xml", GLOBAL_ERROR_UNEXPECTED, "XML file with a DOCTYPE refused");
    }
}

TEST_F(CSignFileTest, TrailingBlanksAfterTheXmlSignatureAreAccepted)
{
    ASSERT_TRUE(maker->Ready());
    const std::string path = MakeSigned(true, "t.xml");
    // Line ends behind the comment are tolerated, unlike the extra elements and comments in the
    // damaged-file cases.
    WriteTextFile(path, ReadTextFileOrEmpty(path) + "\r\n\n");
    CSignFile file;
    EXPECT_EQ(file.Open(path.c_str()), 0);
}

// Values are read from the signed part only: a field that appears only in the
// unsigned block is not found.
TEST_F(CSignFileTest, FieldsAreNeverReadFromTheSignatureBlock)
{
    // The script has a length field but neither a time nor a name, so a hit for either could only
    // come from the block.
    WriteTextFile(dir / "bare.sh", "#!/bin/sh\n# BASH_BASE_SIZE=0x00000000\nexit 0\n");
    CSignFile file;
    ASSERT_EQ(file.Open((dir / "bare.sh").c_str()), 0);
    CCodeSignTlv tlv;
    // Both planted fields have the full width the reader expects, sixteen digits and 256
    // characters, so they would be accepted if the search went past the signed part.
    const std::string planted = "VELTRANE_PX_TIMESTAMP=0x00000000ffffffff VELTRANE_PX_OBJNAME=" + std::string(256, 'n');
    // The intermediate certificate entry serves merely as a carrier for the text; its bytes need
    // not be a certificate for this.
    ASSERT_EQ(tlv.AddImCert(reinterpret_cast<const unsigned char*>(planted.data()),
                            static_cast<unsigned>(planted.size())),
              0);
    ASSERT_EQ(file.SetTlv(tlv), 0);
    ASSERT_EQ(file.Write((dir / "planted.sh").c_str()), 0);

    CSignFile reopened;
    ASSERT_EQ(reopened.Open((dir / "planted.sh").c_str()), 0);
    capture->Clear();
    // 7 is a marker: a failed GetTimestamp must leave the caller's variable as it was.
    unsigned long long timestamp = 7;
    EXPECT_EQ(reopened.GetTimestamp(timestamp), GLOBAL_ERROR_BAD_HANDLE);
    EXPECT_EQ(timestamp, 7u);
    EXPECT_TRUE(capture->Contains("Unable to find VELTRANE_PX_TIMESTAMP="));
    std::string name;
    EXPECT_EQ(reopened.GetObjname(name), GLOBAL_ERROR_BAD_HANDLE);
}

TEST_F(CSignFileTest, FieldsAreWrittenAndReadAtTheirFixedWidth)
{
    WriteTextFile(dir / "f.sh", SignedFileMaker::UnsignedScript(kScriptBody));
    CSignFile file;
    ASSERT_EQ(file.Open((dir / "f.sh").c_str()), 0);

    ASSERT_EQ(file.SetTimestamp(1), 0);
    // All sixteen digits are written even for 1, so the signed part keeps its length whatever the
    // time is.
    EXPECT_NE(BinaryOf(file).find("VELTRANE_PX_TIMESTAMP=0x0000000000000001\n"), std::string::npos);
    unsigned long long timestamp = 0;
    EXPECT_EQ(file.GetTimestamp(timestamp), 0);
    EXPECT_EQ(timestamp, 1u);
    // Uses the top bits of the 64-bit value, which a signed or shorter conversion would lose.
    ASSERT_EQ(file.SetTimestamp(0xfedcba9876543210ULL), 0);
    EXPECT_EQ(file.GetTimestamp(timestamp), 0);
    EXPECT_EQ(timestamp, 0xfedcba9876543210ULL);

    ASSERT_EQ(file.SetObjname("abc"), 0);
    // The name field is 256 characters wide, so the three of "abc" are followed by 253 blanks.
    EXPECT_NE(BinaryOf(file).find("VELTRANE_PX_OBJNAME=abc" + std::string(253, ' ') + "\n"), std::string::npos);
    std::string name;
    EXPECT_EQ(file.GetObjname(name), 0);
    EXPECT_EQ(name, "abc");
    ASSERT_EQ(file.SetObjname("two words"), 0);
    EXPECT_EQ(file.GetObjname(name), 0);
    // Blanks are the padding, so reading ends at the first one and a name with a blank inside
    // comes back cut.
    EXPECT_EQ(name, "two");
    // The longest name fills the field with no blank behind it, so reading must also stop at the
    // field's width.
    ASSERT_EQ(file.SetObjname(std::string(256, 'x')), 0);
    EXPECT_EQ(file.GetObjname(name), 0);
    EXPECT_EQ(name, std::string(256, 'x'));

    capture->Clear();
    EXPECT_EQ(file.SetObjname(std::string(257, 'x')), GLOBAL_ERROR_UNKNOWN);
    EXPECT_TRUE(capture->Contains("CSignFile::setStringValue - Insufficient or unexpected data"));
    EXPECT_EQ(file.GetObjname(name), 0);
    // A name one character too long is refused whole, and the previous one stays in place instead
    // of being cut or partly overwritten.
    EXPECT_EQ(name, std::string(256, 'x'));
}

TEST_F(CSignFileTest, OperationsOnAnEmptyOrUnsignableObject)
{
    CSignFile empty;
    unsigned long long timestamp = 0;
    std::string name;
    // Setters and getters alike report an object that has not opened a file, instead of working on
    // an empty buffer.
    EXPECT_EQ(empty.SetTimestamp(1), GLOBAL_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(empty.GetObjname(name), GLOBAL_ERROR_NOT_INITIALIZED);
    capture->Clear();
    const unsigned char* data = nullptr;
    unsigned length = 0;
    EXPECT_EQ(empty.GetBinary(data, length), GLOBAL_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(capture->Contains("Binary length was not initialized"));
    capture->Clear();
    EXPECT_EQ(empty.Write((dir / "out").c_str()), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Contains("Unable to find a signable file type for file " + (dir / "out")));
    // The refusal comes before the output is created, so not even an empty file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));

    // A file that is neither kind cannot be opened, so it stays unsignable.
    WriteTextFile(dir / "prog", "\x7f" "ELF BASH_BASE_SIZE=0x00000000");
    // The file does contain a length field, so it is the unknown file start that makes Open fail.
    EXPECT_EQ(empty.Open((dir / "prog").c_str()), GLOBAL_ERROR_UNKNOWN);
    EXPECT_EQ(empty.GetTimestamp(timestamp), GLOBAL_ERROR_NOT_INITIALIZED);
}

TEST_F(CSignFileTest, WriteFailureIsReported)
{
    WriteTextFile(dir / "w.sh", SignedFileMaker::UnsignedScript(kScriptBody));
    CSignFile file;
    ASSERT_EQ(file.Open((dir / "w.sh").c_str()), 0);
    capture->Clear();
    // Only a non-zero result is required, as the folder in the path does not exist; the log must
    // name the failing write.
    EXPECT_NE(file.Write((dir / "no-such-folder/w.sh").c_str()), 0);
    EXPECT_TRUE(capture->Contains("CBinaryFile::Write"));
}

TEST_F(CSignFileTest, PathTestsReadOnlyTheFileStart)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool bash;
        bool xml;
        const char* message;
    };
    // Nine bytes of "#!/bin/sh" are the right start but too short for the read, so the answer is
    // no, with a message. The same holds for a bare "<?xml version=". The XML start is compared
    // with case. A null message means that the log is not checked for that row.
    const std::vector<Case> cases = {
        {"bash", "#!/bin/bash\necho\n", true, false, nullptr},
        {"sh", "#!/bin/sh\necho hi\n", true, false, nullptr},
        {"sh of 9 bytes", "#!/bin/sh", false, false, "Unable to read from file"},
        {"other interpreter", "#!/usr/bin/env python3\n", false, false, "Invalid #! in script"},
        {"xml", "<?xml version=\"1.0\"?><a/>", false, true, nullptr},
        {"xml header alone", "<?xml version=", false, false, "fread failed: File ["},
        {"xml in upper case", "<?XML version=\"1.0\"?><a/>", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTextFile(dir / "probe", c.bytes);
        capture->Clear();
        // Both tests run on every row, so each also has to turn down files of the other kind. The
        // log check below covers the records of both calls.
        EXPECT_EQ(CSignFile::IsBashFile((dir / "probe").c_str()), c.bash);
        EXPECT_EQ(CSignFile::IsXmlFile((dir / "probe").c_str()), c.xml);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture->Contains(c.message)) << capture->All();
            EXPECT_TRUE(capture->Contains(dir / "probe"));
        }
    }
    capture->Clear();
    EXPECT_FALSE(CSignFile::IsBashFile((dir / "missing").c_str()));
    EXPECT_FALSE(CSignFile::IsXmlFile((dir / "missing").c_str()));
    // The two tests word a failed open differently, so both messages are looked for.
    EXPECT_TRUE(capture->Contains("Unable to open file " + (dir / "missing")));
    EXPECT_TRUE(capture->Contains("fopen failed: File [" + (dir / "missing") + "]"));
    // A null path gives a plain no and a log record instead of a crash.
    EXPECT_FALSE(CSignFile::IsBashFile(nullptr));
    EXPECT_FALSE(CSignFile::IsXmlFile(nullptr));
    EXPECT_TRUE(capture->Contains("Invalid parameter, pszFilePath set to NULL"));
}

// A verifier for tests: checks the signature over the signed part with the
// openssl command, and can act as an attacker that swaps the original file
// while the check runs.
class OpensslVerifier : public IVerifyFileSignature {
public:
    // Keeps only a reference, so the maker has to outlive the verifier.
    explicit OpensslVerifier(const SignedFileMaker& maker) : m_maker(maker) {}

    // The signed-file reader uses only the list form.
    long IsValid(const char*, const char*, unsigned long long, const char*, const char*) override
    {
        return GLOBAL_ERROR_UNEXPECTED;
    }
    long GetTimestamp(const char*, unsigned long long& timestamp) override
    {
        timestamp = 0;
        return GLOBAL_ERROR_UNEXPECTED;
    }
    long IsValid(const char* path, std::vector<const char*> signers, unsigned long long killDate,
                 const char* originalName, const char* version) override
    {
        // The arguments are recorded before any check, so a test can see what was passed even when
        // the result is a refusal. Strings are copied because the pointers need not stay valid
        // after the call.
        ++calls;
        seenPath = path;
        seenSigners.assign(signers.begin(), signers.end());
        seenKillDate = killDate;
        // A null pointer is stored as "<null>", which keeps it apart from an empty string.
        seenName = originalName != nullptr ? originalName : "<null>";
        seenVersion = version != nullptr ? version : "<null>";
        seenBytes = ReadTextFileOrEmpty(path);
        // Active only when a test sets swapWith. The original is replaced first, then one byte is
        // written to the path under test if it can be opened for writing, to find out whether the
        // copy is protected.
        if (!swapWith.empty()) {
            WriteTextFile(swapPath, swapWith);
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            canWriteVerifiedCopy = fd >= 0 && write(fd, "x", 1) == 1;
            if (fd >= 0)
                close(fd);
        }
        // Splits the file after the swap, so the verdict is about what the path holds by then. A
        // file that cannot be split gives a different code from a signature that does not match.
        CSignFile file;
        CCodeSignTlv tlv;
        if (file.Open(path) != 0 || file.GetTlv(tlv) != 0)
            return GLOBAL_ERROR_UNEXPECTED;
        const unsigned char* data = nullptr;
        unsigned length = 0;
        if (file.GetBinary(data, length) != 0 || !m_maker.VerifyBytes(data, length, SignatureOf(tlv)))
            return 0xFE21000E; // the crypto layer's signature-verify failure
        return 0;
    }

    int calls = 0;
    std::string seenPath, seenName, seenVersion, seenBytes;
    std::vector<std::string> seenSigners;
    unsigned long long seenKillDate = 0;
    std::string swapPath, swapWith;
    // Set only if both the open and the one-byte write succeed.
    bool canWriteVerifiedCopy = false;

private:
    const SignedFileMaker& m_maker;
};

TEST_F(CSignFileTest, OpenVerifiedHandsOutTheBytesThatWereVerified)
{
    ASSERT_TRUE(maker->Ready());
    const std::string path = MakeSigned(false, "v.sh");
    const std::string original = ReadTextFileOrEmpty(path);
    OpensslVerifier verifier(*maker);
    verifier.swapPath = path;
    // The replacement is itself a script that Open would accept, so reading the path again after
    // the check would go unnoticed without the comparisons below.
    verifier.swapWith = "#!/bin/sh\n# BASH_BASE_SIZE=0x00000000\necho swapped\n";

    CSignFile file;
    ASSERT_EQ(file.OpenVerified(path.c_str(), verifier, {"TESTTEAM", "Other"}, 1600000000, "v", nullptr), 0);
    EXPECT_EQ(verifier.calls, 1);
    // The verifier must be given some other path than the caller's, since the caller's file may
    // change while the check runs.
    EXPECT_NE(verifier.seenPath, path);
    EXPECT_EQ(verifier.seenBytes, original);
    // The copy has to refuse writing while it is being verified, even to the process that made it.
    EXPECT_FALSE(verifier.canWriteVerifiedCopy);
    EXPECT_EQ(verifier.seenSigners, (std::vector<std::string>{"TESTTEAM", "Other"}));
    EXPECT_EQ(verifier.seenKillDate, 1600000000u);
    EXPECT_EQ(verifier.seenName, "v");
    EXPECT_EQ(verifier.seenVersion, "<null>");

    // The file was swapped during the check; the object still holds what was verified.
    EXPECT_NE(ReadTextFileOrEmpty(path), original);
    const unsigned char* data = nullptr;
    unsigned length = 0;
    ASSERT_EQ(file.GetVerifiedBinary(data, length), 0);
    // GetVerifiedBinary gives the signed part alone, so it is compared with the same number of
    // bytes from the start of the original.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), original.substr(0, length));
    EXPECT_NE(std::string(reinterpret_cast<const char*>(data), length).find(kScriptBody), std::string::npos);
    EXPECT_TRUE(file.IsVerified());

    // Any change to the content ends its verified state.
    ASSERT_EQ(file.SetObjname("changed"), 0);
    EXPECT_EQ(file.GetVerifiedBinary(data, length), GLOBAL_ERROR_NOT_INITIALIZED);
    // The content stays readable through GetBinary; only the claim that it was verified is gone.
    EXPECT_EQ(file.GetBinary(data, length), 0);
}

TEST_F(CSignFileTest, OpenVerifiedRefusesWhatTheVerifierRefuses)
{
    ASSERT_TRUE(maker->Ready());
    const std::string path = MakeSigned(true, "bad.xml");
    std::string text = ReadTextFileOrEmpty(path);
    // Both texts are 14 characters, so the length field still fits and the file splits normally.
    // Only the signature can give the change away.
    text.replace(text.find("<item>1</item>"), 14, "<item>2</item>");
    WriteTextFile(path, text);

    OpensslVerifier verifier(*maker);
    CSignFile file;
    capture->Clear();
    // The verifier's own code is passed on unchanged, so the caller can tell why the file was
    // refused.
    EXPECT_EQ(file.OpenVerified(path.c_str(), verifier, {}, 0, nullptr, nullptr), 0xFE21000E);
    EXPECT_EQ(verifier.calls, 1);
    EXPECT_TRUE(capture->Contains("IVerifyFileSignature::IsValid"));
    EXPECT_TRUE(capture->Contains(path));
    const unsigned char* data = nullptr;
    unsigned length = 0;
    EXPECT_EQ(file.GetVerifiedBinary(data, length), GLOBAL_ERROR_NOT_INITIALIZED);
    // After a refusal even the unverified getter has nothing to give, so rejected content cannot
    // be used by mistake.
    EXPECT_EQ(file.GetBinary(data, length), GLOBAL_ERROR_NOT_INITIALIZED);

    // A file that cannot even be split never reaches the verifier.
    WriteTextFile(path, ReadTextFileOrEmpty(path) + "<extra/>");
    EXPECT_EQ(file.OpenVerified(path.c_str(), verifier, {}, 0, nullptr, nullptr), GLOBAL_ERROR_UNEXPECTED);
    // The count is still 1 from the first attempt, which shows that splitting comes before
    // verification.
    EXPECT_EQ(verifier.calls, 1);

    // The untouched file passes.
    const std::string good = MakeSigned(true, "good.xml");
    // The same object is used after two failures, so neither may leave anything behind that spoils
    // a later success.
    EXPECT_EQ(file.OpenVerified(good.c_str(), verifier, {}, 0, nullptr, nullptr), 0);
    ASSERT_EQ(file.GetVerifiedBinary(data, length), 0);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(data), length).find(kXmlBody), std::string::npos);
}

// The attack the length check stops: the file on disk would run the added
// line, while the signature (over the rewritten field) still matched.
TEST_F(CSignFileTest, ALengthFieldCarryingALineNeverReachesTheVerifier)
{
    ASSERT_TRUE(maker->Ready());
    const std::string path = MakeSigned(false, "smuggle.sh");
    std::string text = ReadTextFileOrEmpty(path);
    const size_t field = text.find("BASH_BASE_SIZE=") + 15;
    char bare[16];
    // Rewrites the true length in its shortest form, so a reader that stops at the first blank
    // would still get the right number from the changed field.
    std::snprintf(bare, sizeof(bare), "%lx", std::stoul(text.substr(field, 10), nullptr, 16));
    std::string smuggled = std::string(bare) + " \n>PWND";
    // Checks that the script is short enough for the trick to fit; a longer field would shift the
    // rest of the file and fail for another reason.
    ASSERT_LE(smuggled.size(), 10u);
    smuggled.resize(10, ' ');
    text.replace(field, 10, smuggled);
    WriteTextFile(path, text);

    OpensslVerifier verifier(*maker);
    CSignFile file;
    EXPECT_EQ(file.OpenVerified(path.c_str(), verifier, {}, 0, nullptr, nullptr), GLOBAL_ERROR_UNKNOWN);
    // The form of the field is checked while the file is being split, so the verifier is not
    // called at all.
    EXPECT_EQ(verifier.calls, 0);
    const unsigned char* data = nullptr;
    unsigned length = 0;
    EXPECT_EQ(file.GetVerifiedBinary(data, length), GLOBAL_ERROR_NOT_INITIALIZED);
}

} // namespace

}  // namespace c_sign_file_test

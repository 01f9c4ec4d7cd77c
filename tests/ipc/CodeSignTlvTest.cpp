// The code-sign block: its bytes, the marker check, the file-name table, the
// length refusals, and a signature made by openssl carried through it.
#include <gtest/gtest.h>

#include <functional>

#include "ByteHelpers.h"
#include "OpensslCli.h"
#include "ipc/CCodeSignTlv.h"

namespace {
// Checks the code-sign block from both sides: bytes it produces are compared with literals, and
// hand-built bytes are parsed and read back. A new block already holds the marker as attribute 1,
// so expected bytes begin with it and attribute counts start at one. Parsing and judging the
// marker are separate steps, SetCodeSignTlv() and then IsValid(). The last test reads a
// certificate and a signature from a second block filled only from the first one's bytes, and lets
// openssl judge the result.
Bytes Marker() { return Bytes(CCodeSignTlv::ms_Cookie, CCodeSignTlv::ms_Cookie + CCodeSignTlv::ms_CookieLength); }

// The null call with length 0 is expected to fail and to leave the needed size in length; the
// second call fills that many bytes. The checks are EXPECT because gtest's ASSERT macros return
// without a value, which does not compile in a function returning Bytes.
Bytes Serialised(const CCodeSignTlv& block)
{
    unsigned length = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, block.GetCodeSignTlv(nullptr, length));
    Bytes bytes(length);
    EXPECT_EQ(0, block.GetCodeSignTlv(bytes.data(), length));
    return bytes;
}

TEST(CCodeSignTlv, NewBlockGoldenBytes)
{
    const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x01};
    const Bytes intermediate = {0x30, 0x00};
    const Bytes signature = {0x5A, 0x5B, 0x5C};
    CCodeSignTlv block;
    ASSERT_EQ(43u, std::string(CCodeSignTlv::ms_Cookie).size());
    // Type and length take two bytes each, high byte first: 0x002B is 43, the marker's length
    // without a terminating NUL.
    EXPECT_EQ(Concat({{0x00, 0x01, 0x00, 0x2B}, Marker()}), Serialised(block));
    EXPECT_EQ(0, block.IsValid());

    ASSERT_EQ(0, block.SetCert(cert.data(), static_cast<unsigned>(cert.size())));
    ASSERT_EQ(0, block.AddImCert(intermediate.data(), static_cast<unsigned>(intermediate.size())));
    // With TLV_TYPE_NONE the type comes from the file name in the path: tunagentd gives 0x66. The
    // next call names its type itself, so it needs no path and lands in attribute 6.
    ASSERT_EQ(0, block.SetSignature("/opt/x/bin/tunagentd", signature.data(), 3, CCodeSignTlv::TLV_TYPE_NONE));
    ASSERT_EQ(0, block.SetSignature(nullptr, signature.data(), 2, CCodeSignTlv::TLV_TYPE_SIGNATURE));
    const Bytes golden = Concat({{0x00, 0x01, 0x00, 0x2B},
                                 Marker(),
                                 {0x00, 0x02, 0x00, 0x05},
                                 cert,
                                 {0x00, 0x03, 0x00, 0x02},
                                 intermediate,
                                 {0x00, 0x66, 0x00, 0x03},
                                 signature,
                                 {0x00, 0x06, 0x00, 0x02, 0x5A, 0x5B}});
    EXPECT_EQ(golden, Serialised(block));

    // Read back from its bytes, two-phase.
    CCodeSignTlv parsed;
    ASSERT_EQ(0, parsed.SetCodeSignTlv(golden.data(), static_cast<unsigned>(golden.size())));
    EXPECT_EQ(0, parsed.IsValid());
    unsigned length = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, parsed.GetCert(nullptr, length));
    EXPECT_EQ(5u, length);
    Bytes out(length);
    EXPECT_EQ(0, parsed.GetCert(out.data(), length));
    EXPECT_EQ(cert, out);
    // Room equal to the value's size is enough. The explicit type decides, whatever the path says.
    // The buffer still has five bytes, so only the first three are compared.
    length = 3;
    EXPECT_EQ(0, parsed.GetSignature("ignored", out.data(), length, CCodeSignTlv::TLV_TYPE_SIG_TUNAGENT));
    EXPECT_EQ(signature, Bytes(out.begin(), out.begin() + length));
    // A null buffer asks for the size only together with length 0; with a claimed room of 4 it is
    // a bad parameter, although an intermediate is stored.
    length = 4;
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, parsed.GetImCert(nullptr, length));
    length = 1;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER,
              parsed.GetSignature(nullptr, out.data(), length, CCodeSignTlv::TLV_TYPE_SIGNATURE));
    EXPECT_EQ(2u, length);
    // Ten bytes are ample, so the error means that no signature of this type is stored; the other
    // two signatures do not stand in for it.
    length = 10;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE,
              parsed.GetSignature(nullptr, out.data(), length, CCodeSignTlv::TLV_TYPE_SIG_TUNCLI));

    CCodeSignTlv copy;
    ASSERT_EQ(0, copy.SetCodeSignTlv(parsed));
    EXPECT_EQ(golden, Serialised(copy));
    ASSERT_EQ(0, copy.Clear());
    EXPECT_EQ(Concat({{0x00, 0x01, 0x00, 0x2B}, Marker()}), Serialised(copy));
    unsigned char date[8];
    length = sizeof(date);
    EXPECT_EQ(TLV_ERROR_NOT_IMPLEMENTED, copy.GetDate(date, length));
    EXPECT_EQ(TLV_ERROR_NOT_IMPLEMENTED, copy.SetDate(date, length));
}

TEST(CCodeSignTlv, MarkerCheck)
{
    struct Case {
        const char* what;
        Bytes bytes;
        long expected;
    };
    const Bytes marker = Marker();
    // The first attribute 1 counts, and its text must match whole with at most one NUL behind it:
    // 43 and 44 bytes pass, 45 give the buffer error rather than a mismatch. The ten-character and
    // empty rows would pass if the comparison stopped at the stored length.
    const Case cases[] = {
        {"the marker", Element(1, marker), 0},
        {"the marker and a NUL", Element(1, Concat({marker, {0}})), 0},
        {"a second marker behind a first", Concat({Element(1, marker), Element(1, {'x'})}), 0},
        {"its first ten characters", Element(1, Bytes(marker.begin(), marker.begin() + 10)), TLV_ERROR_UNEXPECTED},
        {"an empty value", Element(1, {}), TLV_ERROR_UNEXPECTED},
        {"another text of its length", Element(1, Bytes(43, 'm')), TLV_ERROR_UNEXPECTED},
        {"the marker and two NULs", Element(1, Concat({marker, {0, 0}})), TLV_ERROR_INSUFFICIENT_BUFFER},
        {"no attribute 1", Element(2, {1}), TLV_ERROR_NO_ATTRIBUTE},
        {"a basic attribute 1", Basic(1, 7), TLV_ERROR_NOT_TLV_FIELD},
    };
    for (const Case& c : cases) {
        CCodeSignTlv block;
        // Parsing succeeds for every row, even without a marker, so a caller must not take a 0
        // from here as proof that this is a code-sign block.
        ASSERT_EQ(0, block.SetCodeSignTlv(c.bytes.data(), static_cast<unsigned>(c.bytes.size()))) << c.what;
        EXPECT_EQ(c.expected, block.IsValid()) << c.what;
    }
    // A broken block leaves nothing, not even the marker; a null one changes nothing.
    CCodeSignTlv block;
    // The header announces 43 bytes but one follows.
    const Bytes truncated = {0x00, 0x01, 0x00, 0x2B, 'H'};
    EXPECT_NE(0, block.SetCodeSignTlv(truncated.data(), static_cast<unsigned>(truncated.size())));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, block.IsValid());
    // The marker has to be put back first: only then does the last IsValid() show that the refused
    // null call left the attributes alone.
    EXPECT_EQ(0, block.AddCookie());
    EXPECT_EQ(TLV_ERROR_INVALID_BUFFER, block.SetCodeSignTlv(nullptr, 4));
    EXPECT_EQ(0, block.IsValid());
}

TEST(CCodeSignTlv, FileTypeFromPath)
{
    struct Case {
        const char* path;
        long expected;
        CCodeSignTlv::TLV_TYPE type;
    };
    // No successful row expects this type, so finding it after a failed lookup shows that the
    // output was not written.
    const auto unchanged = CCodeSignTlv::TLV_TYPE_SIGNATURE;
    // The text after the last slash is compared whole and without regard to case: TUNAGENTD
    // matches, tunagentd.old does not, and bin/ leaves an empty name. Two names may share a type,
    // as tunfetcher and Tunfetcher_NoGui do.
    const Case cases[] = {
        {"/opt/veltrane/halvex/bin/TUNAGENTD", 0, CCodeSignTlv::TLV_TYPE_SIG_TUNAGENT},
        {"tunagentd.old", TLV_ERROR_NO_ATTRIBUTE, unchanged},
        {"tunfetcher", 0, CCodeSignTlv::TLV_TYPE_SIG_TUNFETCHER},
        {"bin/tunfetcher.sh", 0, CCodeSignTlv::TLV_TYPE_SIG_TUNFETCHER_SH},
        {"a/Tunfetcher_NoGui", 0, CCodeSignTlv::TLV_TYPE_SIG_TUNFETCHER},
        {"/Applications/Veltrane Pellion VPN Client", 0, CCodeSignTlv::TLV_TYPE_SIG_TUNUI},
        {"Uninstall Pellion", 0, CCodeSignTlv::TLV_TYPE_SIG_UNINSTALL},
        {"lib/libtunleaf.so", 0, CCodeSignTlv::TLV_TYPE_SIG_LIBTUNLEAF},
        {"pellion_native_component.zip", 0, CCodeSignTlv::TLV_TYPE_SIG_NATIVE_COMPONENT},
        {"bin/", TLV_ERROR_NO_ATTRIBUTE, unchanged},
        {"", TLV_ERROR_NO_ATTRIBUTE, unchanged},
        {nullptr, TLV_ERROR_BAD_PARAMETER, unchanged},
    };
    for (const Case& c : cases) {
        CCodeSignTlv::TLV_TYPE type = unchanged;
        EXPECT_EQ(c.expected, CCodeSignTlv::GetTlvFileTypeFromFile(c.path, type)) << (c.path ? c.path : "null");
        EXPECT_EQ(c.type, type) << (c.path ? c.path : "null");
    }
    EXPECT_EQ(16u, CCodeSignTlv::ms_NumFileSignTuple);
}

TEST(CCodeSignTlv, SettersAndTheirRefusals)
{
    // The length field has 16 bits, so 65535 is the largest size that fits; cut to 16 bits, 65536
    // would become 0 and 70000 would become 4464. This buffer ends at 65536, so the 70000 row also
    // needs the refusal to come before any copying.
    const Bytes big(65536, 0xAB);
    const Bytes largest(65535, 0xCD);
    struct Case {
        const char* what;
        std::function<long(CCodeSignTlv&)> set;
        long expected;
        unsigned added;
    };
    // A file name without a type is no error: the call returns 0 and stores nothing, so the return
    // code does not tell a caller that the signature was skipped. A null path with TLV_TYPE_NONE
    // is refused, since neither gives a type.
    const Case cases[] = {
        {"certificate of 65536", [&](CCodeSignTlv& b) { return b.SetCert(big.data(), 65536); },
         TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, 0},
        {"intermediate of 70000", [&](CCodeSignTlv& b) { return b.AddImCert(big.data(), 70000); },
         TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, 0},
        {"signature of 65536",
         [&](CCodeSignTlv& b) { return b.SetSignature(nullptr, big.data(), 65536, CCodeSignTlv::TLV_TYPE_SIGNATURE); },
         TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, 0},
        {"named signature of 65536",
         [&](CCodeSignTlv& b) { return b.SetSignature("tuncli", big.data(), 65536, CCodeSignTlv::TLV_TYPE_NONE); },
         TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, 0},
        {"certificate of 65535", [&](CCodeSignTlv& b) { return b.SetCert(largest.data(), 65535); }, 0, 1},
        {"certificate without bytes", [](CCodeSignTlv& b) { return b.SetCert(nullptr, 3); }, TLV_ERROR_INVALID_BUFFER,
         0},
        {"signature for an unknown file",
         [&](CCodeSignTlv& b) { return b.SetSignature("/bin/ls", big.data(), 4, CCodeSignTlv::TLV_TYPE_NONE); }, 0, 0},
        {"signature by name without a path",
         [&](CCodeSignTlv& b) { return b.SetSignature(nullptr, big.data(), 4, CCodeSignTlv::TLV_TYPE_NONE); },
         TLV_ERROR_BAD_PARAMETER, 0},
        {"two intermediates",
         [](CCodeSignTlv& b) {
             const unsigned char first[] = {1}, second[] = {2, 2};
             const long rc = b.AddImCert(first, 1);
             return rc != 0 ? rc : b.AddImCert(second, 2);
         },
         0, 2},
    };
    for (const Case& c : cases) {
        CCodeSignTlv block;
        EXPECT_EQ(c.expected, c.set(block)) << c.what;
        EXPECT_EQ(1 + c.added, block.GetAttributeCount()) << c.what;
    }
    CCodeSignTlv block;
    const unsigned char first[] = {1}, second[] = {2, 2};
    ASSERT_EQ(0, block.AddImCert(first, 1));
    ASSERT_EQ(0, block.AddImCert(second, 2));
    unsigned char out[4] = {};
    unsigned length = sizeof(out);
    // Of several intermediates the getter returns the first one added; length goes in as the room,
    // 4, and comes back as 1.
    EXPECT_EQ(0, block.GetImCert(out, length));
    EXPECT_EQ(1u, length);
    EXPECT_EQ(1, out[0]);
}

// What the file-signature verifier will do with a block: take the signer's
// certificate and the signature out of it and check the file with openssl.
TEST(CCodeSignTlv, OpensslSignatureTravelsInTheBlock)
{
    OpensslCli cli;
    ASSERT_TRUE(cli.Ready());
    ASSERT_TRUE(cli.Run("req -x509 -newkey rsa:3072 -nodes -keyout signer.key -out signer.pem -days 2 "
                        "-subj /CN=Code-Signer"));
    ASSERT_TRUE(cli.Run("x509 -in signer.pem -outform DER -out signer.der"));
    // The name matters: SetSignature() below derives the type from it, and the reader asks for
    // TLV_TYPE_SIG_TUNAGENT.
    cli.Write("tunagentd", Bytes(5000, 0x42));
    ASSERT_TRUE(cli.Run("dgst -sha256 -sign signer.key -out tunagentd.sig tunagentd"));
    const Bytes cert = cli.Read("signer.der");
    const Bytes signature = cli.Read("tunagentd.sig");
    // An RSA signature is as long as the modulus: 3072 bits are 384 bytes.
    ASSERT_EQ(384u, signature.size());

    CCodeSignTlv block;
    ASSERT_EQ(0, block.SetCert(cert.data(), static_cast<unsigned>(cert.size())));
    ASSERT_EQ(0, block.SetSignature(cli.Path("tunagentd").c_str(), signature.data(),
                                    static_cast<unsigned>(signature.size()), CCodeSignTlv::TLV_TYPE_NONE));
    const Bytes stored = Serialised(block);

    CCodeSignTlv read;
    ASSERT_EQ(0, read.SetCodeSignTlv(stored.data(), static_cast<unsigned>(stored.size())));
    ASSERT_EQ(0, read.IsValid());
    unsigned length = 0;
    ASSERT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, read.GetCert(nullptr, length));
    Bytes readCert(length);
    ASSERT_EQ(0, read.GetCert(readCert.data(), length));
    length = 0;
    ASSERT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER,
              read.GetSignature(nullptr, nullptr, length, CCodeSignTlv::TLV_TYPE_SIG_TUNAGENT));
    Bytes readSignature(length);
    ASSERT_EQ(0, read.GetSignature(nullptr, readSignature.data(), length, CCodeSignTlv::TLV_TYPE_SIG_TUNAGENT));
    // New file names make openssl work on what came out of the block, not on the originals beside
    // them.
    cli.Write("read.der", readCert);
    cli.Write("read.sig", readSignature);
    ASSERT_TRUE(cli.Run("x509 -inform DER -in read.der -pubkey -noout -out read.pub"));
    EXPECT_TRUE(cli.Run("dgst -sha256 -verify read.pub -signature read.sig tunagentd"));
    // Same size, other content: the failure shows that the success above depended on the file's
    // bytes.
    cli.Write("tunagentd", Bytes(5000, 0x43));
    EXPECT_FALSE(cli.Run("dgst -sha256 -verify read.pub -signature read.sig tunagentd"));
}
} // namespace

#pragma once
// Certificates, keys and PKCS #12 files made by the openssl command for
// tests, in the private folder of an OpensslCli. Each certificate NAME is kept
// as NAME.pem (with NAME.der) and its key as NAME.key.
#include <openssl/evp.h>

#include <ctime>

#include <string>
#include <vector>

#include "MadeFileCache.h"
#include "OpensslCli.h"

struct TestCertRecipe {
    std::string subject = "/CN=test"; // openssl's -subj form
    std::string issuer;               // a certificate made before; empty: self-signed
    std::string key = "ec:P-256";     // "ec:CURVE", "rsa:BITS" or "dsa:BITS"
    int days = 30;                    // negative: expired that many days ago
    // Lines of the certificate's extension section; a CA gets its own
    // constraints and usages when empty.
    std::string extensions;
    // The signature digest ("sha1"...); empty: the openssl command's default.
    std::string digest;

    // A CA certificate, self-signed unless an issuer is named.
    static TestCertRecipe Ca(const std::string& subject, const std::string& issuer = "")
    {
        TestCertRecipe recipe;
        recipe.subject = subject;
        recipe.issuer = issuer;
        return recipe;
    }
    // A certificate issued by issuer (self-signed when empty).
    static TestCertRecipe Leaf(const std::string& subject, const std::string& issuer, const std::string& extensions,
                             const std::string& key = "ec:P-256", int days = 30)
    {
        TestCertRecipe recipe;
        recipe.subject = subject;
        recipe.issuer = issuer;
        recipe.extensions = extensions;
        recipe.key = key;
        recipe.days = days;
        return recipe;
    }
};

class TestCertificates {
public:
    static constexpr const char* kCa = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    static std::string Server(const std::string& dnsName)
    {
        return "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:" +
               dnsName + "\n";
    }
    static constexpr const char* kClient =
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";

    TestCertificates() = default;
    bool Ready() const { return m_cli.Ready(); }
    const OpensslCli& Cli() const { return m_cli; }
    std::string Path(const std::string& file) const { return m_cli.Path(file); }

    bool Make(const std::string& name, const TestCertRecipe& recipe)
    {
        const std::string extensions = recipe.extensions.empty() ? std::string(kCa) : recipe.extensions;
        WriteText(name + ".ext", "[ext]\n" + extensions);
        const std::vector<std::string> files =
            recipe.issuer.empty() ? std::vector<std::string>{name + ".key", name + ".pem", name + ".der"}
                                  : std::vector<std::string>{name + ".key", name + ".csr", name + ".pem", name + ".der"};
        const std::string entry = MadeFileCache::Entry(
            "TestCertificates\n" + name + "\n" + recipe.subject + "\n" + recipe.key + "\n" +
            std::to_string(recipe.days) + "\n" + extensions + "\n" + recipe.digest + "\n" +
            (recipe.issuer.empty() ? std::string() : recipe.issuer + "\n" + std::to_string(m_serial + 1) + "\n" +
                                                         ReadText(recipe.issuer + ".pem")));
        bool copied = false;
        if (!MadeFileCache::CopyOrMake(entry, m_cli.Path(""), files, [&] { return MakeOnce(name, recipe); }, copied))
            return false;
        // The copied certificate took the serial making it would have taken.
        if (copied && !recipe.issuer.empty())
            ++m_serial;
        return true;
    }

    // Certificate name issued by issuer valid from notBefore to notAfter
    // (seconds since the epoch), dated by `openssl ca -startdate/-enddate`.
    bool MakeDated(const std::string& name, const std::string& subject, const std::string& issuer,
                   const std::string& extensions, time_t notBefore, time_t notAfter)
    {
        if (!m_caReady) {
            WriteText("dated-ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = dated-index.txt\nnew_certs_dir = .\n"
                                      "serial = dated-serial.txt\ndefault_md = sha256\npolicy = any\n"
                                      "unique_subject = no\n[any]\ncommonName = supplied\n");
            WriteText("dated-index.txt", "");
            WriteText("dated-serial.txt", "1000\n");
            m_caReady = true;
        }
        WriteText(name + ".ext", "[ext]\n" + extensions);
        return MakeKey(name + ".key", "ec:P-256") &&
               m_cli.Run("req -new -key " + name + ".key -subj '" + subject + "' -out " + name + ".csr") &&
               m_cli.Run("ca -batch -notext -config dated-ca.cnf -cert " + issuer + ".pem -keyfile " + issuer +
                         ".key -in " + name + ".csr -startdate " + Stamp(notBefore) + " -enddate " +
                         Stamp(notAfter) + " -extfile " + name + ".ext -extensions ext -out " + name + ".pem") &&
               m_cli.Run("x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    }

    // NAME.crl (PEM): issuer's revocation list, valid for days from now,
    // naming the certificates revoked, made by `openssl ca -revoke/-gencrl`.
    bool MakeCrl(const std::string& name, const std::string& issuer, const std::vector<std::string>& revoked,
                 int days = 30)
    {
        WriteText(name + "-crl.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = " + name +
                                         "-index.txt\ncrlnumber = " + name + "-crlnumber.txt\n"
                                         "default_md = sha256\ndefault_crl_days = " + std::to_string(days) + "\n");
        WriteText(name + "-index.txt", "");
        WriteText(name + "-crlnumber.txt", "01\n");
        const std::string ca = " -config " + name + "-crl.cnf -cert " + issuer + ".pem -keyfile " + issuer + ".key";
        for (const std::string& certificate : revoked)
            if (!m_cli.Run("ca" + ca + " -revoke " + certificate + ".pem"))
                return false;
        return m_cli.Run("ca" + ca + " -gencrl -out " + name + ".crl");
    }

    // NAME.pub: the public key of certificate name.
    bool MakePublicKey(const std::string& name) const
    {
        return m_cli.Run("pkey -in " + name + ".key -pubout -out " + name + ".pub");
    }

    // A PKCS #12 file of certificate name with its key and the certificates
    // of chain (names), protected by password.
    bool MakePkcs12(const std::string& file, const std::string& name, const std::vector<std::string>& chain,
                    const std::string& password)
    {
        std::string chainText;
        for (const std::string& member : chain)
            chainText += ReadText(member + ".pem");
        WriteText(file + ".chain", chainText);
        return m_cli.Run("pkcs12 -export -inkey " + name + ".key -in " + name + ".pem" +
                         (chain.empty() ? std::string() : " -certfile " + file + ".chain") + " -passout pass:" +
                         password + " -out " + file);
    }

    // Whether signatureBase64 is certificate name's signature of data under
    // digest ("sha256"...), checked by `openssl dgst -verify`. rawEcdsa: the
    // signature is r||s, as the certificate layer writes ECDSA ones.
    bool SignatureVerifies(const std::string& name, const std::string& digest, const std::string& data,
                           const std::string& signatureBase64, bool rawEcdsa)
    {
        WriteText("signed.data", data);
        WriteText("signature.b64", signatureBase64 + "\n");
        if (!m_cli.Run("base64 -d -in signature.b64 -out signature.bin") || !MakePublicKey(name))
            return false;
        if (rawEcdsa) {
            const std::vector<unsigned char> raw = m_cli.Read("signature.bin");
            const size_t half = raw.size() / 2;
            WriteText("signature.cnf", "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + OpensslCli::Hex(raw.data(), half) +
                                           "\ns=INTEGER:0x" + OpensslCli::Hex(raw.data() + half, half) + "\n");
            if (!m_cli.Run("asn1parse -genconf signature.cnf -noout -out signature.bin"))
                return false;
        }
        return m_cli.Run("dgst -" + digest + " -verify " + name + ".pub -signature signature.bin signed.data");
    }

    std::vector<unsigned char> Der(const std::string& name) const { return m_cli.Read(name + ".der"); }
    // The SHA-1 thumbprint text of certificate name, as the stores write it.
    std::string Thumbprint(const std::string& name) const
    {
        const std::vector<unsigned char> der = Der(name);
        return MadeFileCache::DigestHex(EVP_sha1(), der.data(), der.size(), true);
    }
    std::vector<unsigned char> Bytes(const std::string& file) const { return m_cli.Read(file); }
    std::string ReadText(const std::string& file) const
    {
        const std::vector<unsigned char> bytes = m_cli.Read(file);
        return std::string(bytes.begin(), bytes.end());
    }
    void WriteText(const std::string& file, const std::string& text) const
    {
        m_cli.Write(file, std::vector<unsigned char>(text.begin(), text.end()));
    }
    bool Run(const std::string& args) const { return m_cli.Run(args); }

private:
    static std::string Stamp(time_t when)
    {
        char text[32];
        struct tm parts {};
        gmtime_r(&when, &parts);
        std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
        return text;
    }
    bool MakeOnce(const std::string& name, const TestCertRecipe& recipe)
    {
        if (!MakeKey(name + ".key", recipe.key))
            return false;
        const std::string subject = " -subj '" + recipe.subject + "'";
        const std::string digest = recipe.digest.empty() ? std::string() : " -" + recipe.digest;
        bool made;
        if (recipe.issuer.empty()) {
            made = m_cli.Run("req -x509 -new -key " + name + ".key" + subject + digest + " -days " +
                             std::to_string(recipe.days) + " -config " + name + ".ext -extensions ext -out " + name +
                             ".pem");
        } else {
            made = m_cli.Run("req -new -key " + name + ".key" + subject + " -out " + name + ".csr") &&
                   m_cli.Run("x509 -req -in " + name + ".csr" + digest + " -CA " + recipe.issuer + ".pem -CAkey " +
                             recipe.issuer + ".key -set_serial " + std::to_string(++m_serial) + " -days " +
                             std::to_string(recipe.days) + " -extfile " + name + ".ext -extensions ext -out " + name +
                             ".pem");
        }
        return made && m_cli.Run("x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    }

    bool MakeKey(const std::string& file, const std::string& key)
    {
        if (key.rfind("rsa:", 0) == 0)
            return m_cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + key.substr(4) + " -out " + file);
        if (key.rfind("dsa:", 0) == 0)
            return m_cli.Run("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:" + key.substr(4) +
                             " -out " + file + ".params") &&
                   m_cli.Run("genpkey -paramfile " + file + ".params -out " + file);
        return m_cli.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + key.substr(3) + " -out " + file);
    }

    OpensslCli m_cli;
    int m_serial = 100;
    bool m_caReady = false;
};

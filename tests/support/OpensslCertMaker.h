/*
 * Turns a recipe into openssl command lines and reads the results back as X509 objects or DER
 * bytes. Make writes the config, then either copies finished files out of MadeFileCache or has
 * makeOnce run one or two openssl commands. An issuer must already be in the same folder, since
 * its .pem and .key are read when the next certificate is signed. One serial counter serves the
 * issued certificates; it is part of the cache key and advances whether a certificate is copied or
 * made.
 */
#pragma once
// Certificates made by the openssl command for tests, in the private folder
// of an OpensslCli: self-signed ones, ones another made certificate issues,
// and ones with fixed validity dates (through openssl ca). Each certificate
// NAME is kept as NAME.pem with its key in NAME.key.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "MadeFileCache.h"
#include "OpensslCli.h"

struct CertRecipe {
    std::string subject = "/CN=test";  // openssl's -subj form
    std::string extensions;            // lines of an x509v3 extension section (more sections may follow)
    std::string key = "ec:P-256";      // "rsa:BITS", "ec:CURVE" or "ed25519"
    std::string issuer;                // a certificate made before; empty: self-signed
    std::string startDate;             // YYYYMMDDHHMMSSZ with endDate: issued by openssl ca
    std::string endDate;
    bool utf8Strings = true;           // UTF8String names; false: PrintableString where it fits
    std::string digest = "sha256";     // empty for keys that take none (ed25519)
};

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using TestX509Ptr = std::unique_ptr<X509, X509Free>;

class OpensslCertMaker {
public:
    explicit OpensslCertMaker(OpensslCli& cli) : m_cli(cli) {}

    bool Make(const std::string& name, const CertRecipe& recipe)
    {
        writeConfig(name, recipe);
        // Both dates are needed: with only one set the recipe counts as undated and the
        // certificate runs 30 days.
        const bool dated = !recipe.startDate.empty() && !recipe.endDate.empty();
        const bool issued = !recipe.issuer.empty() || dated;
        // These must be the files makeOnce leaves for the same recipe: an entry is kept only if
        // each one can be copied, and a missing one makes the next lookup fail. Dated certificates
        // have a .csr even when self-signed.
        const std::vector<std::string> files =
            issued ? std::vector<std::string>{name + ".key", name + ".csr", name + ".pem"}
                   : std::vector<std::string>{name + ".key", name + ".pem"};
        // The issuer's PEM text is in the key besides its name, so an issuer made again under the
        // same name doesn't bring back a certificate signed by its predecessor. The serial is
        // there because it ends up inside issued certificates.
        const std::string entry = MadeFileCache::Entry(
            "OpensslCertMaker\n" + name + "\n" + recipe.subject + "\n" + recipe.extensions + "\n" + recipe.key +
            "\n" + recipe.startDate + "\n" + recipe.endDate + "\n" + (recipe.utf8Strings ? "utf8\n" : "default\n") +
            recipe.digest + "\n" + std::to_string(m_serial) + "\n" + recipe.issuer + "\n" +
            (recipe.issuer.empty() ? std::string() : ReadText(recipe.issuer + ".pem")));
        bool copied = false;
        if (!MadeFileCache::CopyOrMake(entry, m_cli.Path(""), files, [&] { return makeOnce(name, recipe); }, copied))
            return false;
        // The copied certificate took the serial making it would have taken.
        if (copied && issued)
            ++m_serial;
        return true;
    }

    // Null when NAME.pem can't be opened or holds no readable certificate; the caller owns the
    // result.
    TestX509Ptr Load(const std::string& name) const
    {
        TestX509Ptr certificate;
        if (FILE* file = std::fopen(m_cli.Path(name + ".pem").c_str(), "re")) {
            certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
            std::fclose(file);
        }
        return certificate;
    }

    std::vector<unsigned char> Der(const std::string& name) const
    {
        TestX509Ptr certificate = Load(name);
        std::vector<unsigned char> der;
        const int length = certificate ? i2d_X509(certificate.get(), nullptr) : 0;
        if (length > 0) {
            der.resize(static_cast<size_t>(length));
            // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy of
            // the start address. The first call, with null, only measured the length.
            unsigned char* out = der.data();
            i2d_X509(certificate.get(), &out);
        }
        return der;
    }

    void WriteText(const std::string& file, const std::string& text) const
    {
        m_cli.Write(file, std::vector<unsigned char>(text.begin(), text.end()));
    }

    std::string ReadText(const std::string& file) const
    {
        const std::vector<unsigned char> bytes = m_cli.Read(file);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    // Only the subject is quoted for the shell; names, key, issuer, digest and dates go in as they
    // are and must be plain words.
    bool makeOnce(const std::string& name, const CertRecipe& recipe)
    {
        const std::string ext = recipe.extensions.empty() ? "" : " -extensions ext";
        const std::string common = keyArguments(recipe.key) + " -nodes -keyout " + name + ".key -subj " +
                                   quoted(recipe.subject) + " -config " + name + ".cnf" +
                                   (recipe.utf8Strings ? " -utf8" : "");
        const bool dated = !recipe.startDate.empty() && !recipe.endDate.empty();
        const std::string digest = recipe.digest.empty() ? "" : " -" + recipe.digest;
        if (recipe.issuer.empty() && !dated)
            return m_cli.Run("req -x509 -new " + common + " -out " + name + ".pem -days 30" + digest + ext);
        if (!m_cli.Run("req -new " + common + " -out " + name + ".csr"))
            return false;
        // The request was made without the extensions, so they are supplied here, at signing, from
        // the same NAME.cnf.
        const std::string extFile = recipe.extensions.empty() ? "" : " -extfile " + name + ".cnf -extensions ext";
        if (!dated)
            return m_cli.Run("x509 -req -in " + name + ".csr -CA " + recipe.issuer + ".pem -CAkey " + recipe.issuer +
                             ".key -set_serial " + std::to_string(++m_serial) + " -days 30" + digest + " -out " +
                             name + ".pem" + extFile);
        // The policy lists only commonName; -preserveDN below keeps the subject's other fields,
        // which openssl ca would otherwise drop.
        WriteText("ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = index.txt\nnew_certs_dir = .\n"
                            "serial = serial.txt\npolicy = any\nunique_subject = no\nemail_in_dn = yes\n"
                            "[any]\ncommonName = optional\n");
        // Emptied for each certificate, so openssl ca starts with no record of earlier ones.
        WriteText("index.txt", "");
        // openssl ca reads this file as hexadecimal: with m_serial at 0 the text is 1001 and the
        // serial 0x1001. The undated route passes its counter as a decimal number instead.
        WriteText("serial.txt", std::to_string(1000 + ++m_serial) + "\n");
        const std::string signer = recipe.issuer.empty() ? " -selfsign -keyfile " + name + ".key"
                                                       : " -cert " + recipe.issuer + ".pem -keyfile " + recipe.issuer +
                                                             ".key";
        return m_cli.Run("ca -batch -notext -preserveDN -config ca.cnf -in " + name + ".csr -out " + name +
                         ".pem -startdate " + recipe.startDate + " -enddate " + recipe.endDate +
                         (recipe.digest.empty() ? "" : " -md " + recipe.digest) + signer + extFile);
    }

    void writeConfig(const std::string& name, const CertRecipe& recipe) const
    {
        std::string config = "[req]\ndistinguished_name = dn\nstring_mask = ";
        config += recipe.utf8Strings ? "utf8only\n" : "default\n";
        config += "[dn]\n";
        // Comes last so that a section header inside the extensions text can't take over the
        // settings above. Without extensions there is no [ext], and makeOnce leaves out the
        // options naming it.
        if (!recipe.extensions.empty())
            config += "[ext]\n" + recipe.extensions + "\n";
        WriteText(name + ".cnf", config);
    }

    static std::string keyArguments(const std::string& key)
    {
        // "ec:P-256" becomes "-newkey ec -pkeyopt ec_paramgen_curve:P-256"; "rsa:2048" and
        // "ed25519" are already in the form -newkey takes.
        if (key.rfind("ec:", 0) == 0)
            return "-newkey ec -pkeyopt ec_paramgen_curve:" + key.substr(3);
        return "-newkey " + key;
    }

    // Single-quotes text for sh; a quote inside closes the string, adds an escaped quote and
    // reopens it: it's becomes 'it'\''s'.
    static std::string quoted(const std::string& text)
    {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    // Not owned: the OpensslCli must outlive this object, and its folder holds the files.
    OpensslCli& m_cli;
    // The last number used; undated self-signed certificates leave it alone. A second maker on the
    // same folder starts from 0 again and repeats serials.
    int m_serial = 0;
};

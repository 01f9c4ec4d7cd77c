#pragma once
// Signs shell scripts and XML files the way the product's file signer does,
// for tests: a private chain (root CA, intermediate CA, code-signing leaf)
// made with the openssl command, then Open -> SetTimestamp -> SetObjname ->
// GetBinary -> signature over the signed part (SHA-256 with the leaf's key,
// by `openssl dgst -sign`) -> SetTlv (marker, leaf DER, intermediate DER,
// signature as type 6) -> Write. Every openssl call is bounded in time and
// works in its own temporary folder.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "OpensslCli.h"
#include "config/CSignFile.h"
#include "ipc/CCodeSignTlv.h"

class SignedFileMaker {
public:
    // "ec" (P-256, ECDSA) or "rsa" (2048 bits, PKCS#1 v1.5).
    explicit SignedFileMaker(const std::string& commonName = "Test Signer", const std::string& unit = "TESTTEAM",
                             const std::string& keyType = "ec")
    {
        m_ready = m_openssl.Ready() && MakeChain(commonName, unit, keyType);
    }

    bool Ready() const { return m_ready; }
    const std::vector<unsigned char>& LeafDer() const { return m_leafDer; }
    const std::vector<unsigned char>& IntermediateDer() const { return m_intermediateDer; }
    // The root certificate (PEM), for a verifier's trust anchors.
    std::string RootPemPath() const { return m_openssl.Path("root.pem"); }

    // An unsigned script or XML file with the three fields at their placeholder values.
    static std::string UnsignedScript(const std::string& body, const char* shell = "#!/bin/sh")
    {
        return std::string(shell) + "\n# " + CSignFile::m_szBashSizeVariable + CSignFile::m_szBashSizeVariableDefault +
               "\n# " + CSignFile::m_szVeltranePXTimestampVar + CSignFile::m_szVeltranePXTimestampVarDefault +
               "\n# " + CSignFile::m_szVeltranePXObjnameVar + CSignFile::m_szVeltranePXObjnameVarDefault + "\n" +
               body;
    }
    static std::string UnsignedXml(const std::string& body)
    {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- ") + CSignFile::m_szVeltranePXBaseSizeVar +
               CSignFile::m_szVeltranePXBaseSizeVarDefault + " " + CSignFile::m_szVeltranePXTimestampVar +
               CSignFile::m_szVeltranePXTimestampVarDefault + " " + CSignFile::m_szVeltranePXObjnameVar +
               CSignFile::m_szVeltranePXObjnameVarDefault + " -->\n" + body;
    }

    // Signs the unsigned file at in and writes the signed file to out (which
    // may be in). timestamp 0 means now. error says which step failed.
    bool Sign(const std::string& in, const std::string& out, const std::string& objname,
              unsigned long long timestamp = 0, std::string* error = nullptr) const
    {
        CSignFile file;
        if (timestamp == 0)
            timestamp = static_cast<unsigned long long>(std::time(nullptr));
        if (!m_ready)
            return Fail(error, "no signing identity");
        if (file.Open(in.c_str()) != 0)
            return Fail(error, "Open");
        if (file.SetTimestamp(timestamp) != 0)
            return Fail(error, "SetTimestamp");
        if (file.SetObjname(objname) != 0)
            return Fail(error, "SetObjname");
        const unsigned char* data = nullptr;
        unsigned length = 0;
        if (file.GetBinary(data, length) != 0)
            return Fail(error, "GetBinary");
        std::vector<unsigned char> signature;
        if (!SignBytes(data, length, signature))
            return Fail(error, "openssl dgst -sign");
        CCodeSignTlv tlv;
        if (tlv.SetCert(m_leafDer.data(), static_cast<unsigned>(m_leafDer.size())) != 0 ||
            tlv.AddImCert(m_intermediateDer.data(), static_cast<unsigned>(m_intermediateDer.size())) != 0 ||
            tlv.SetSignature(nullptr, signature.data(), static_cast<unsigned>(signature.size()),
                             CCodeSignTlv::TLV_TYPE_SIGNATURE) != 0)
            return Fail(error, "CCodeSignTlv");
        if (file.SetTlv(tlv) != 0)
            return Fail(error, "SetTlv");
        if (file.Write(out.c_str()) != 0)
            return Fail(error, "Write");
        return true;
    }

    bool SignBytes(const unsigned char* data, size_t size, std::vector<unsigned char>& signature) const
    {
        m_openssl.Write("data.bin", std::vector<unsigned char>(data, data + size));
        if (!m_openssl.Run("dgst -sha256 -sign leaf.key -out sig.bin data.bin"))
            return false;
        signature = m_openssl.Read("sig.bin");
        return !signature.empty();
    }

    // Whether signature is the leaf key's signature of the bytes, as openssl sees it.
    bool VerifyBytes(const unsigned char* data, size_t size, const std::vector<unsigned char>& signature) const
    {
        m_openssl.Write("check.bin", std::vector<unsigned char>(data, data + size));
        m_openssl.Write("check.sig", signature);
        return m_openssl.Run("dgst -sha256 -verify leaf.pub -signature check.sig check.bin");
    }

private:
    static bool Fail(std::string* error, const char* step)
    {
        if (error != nullptr)
            *error = step;
        return false;
    }

    bool MakeKey(const std::string& name, const std::string& keyType) const
    {
        if (keyType == "rsa")
            return m_openssl.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name);
        return m_openssl.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + name);
    }

    bool MakeChain(const std::string& commonName, const std::string& unit, const std::string& keyType)
    {
        const std::string extensions = "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                                       "[leaf]\nbasicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";
        m_openssl.Write("ext.cnf", std::vector<unsigned char>(extensions.begin(), extensions.end()));
        const bool made =
            MakeKey("root.key", "ec") &&
            m_openssl.Run("req -x509 -new -key root.key -subj '/CN=Test Root CA' -days 3 -out root.pem "
                          "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
            MakeKey("inter.key", "ec") &&
            m_openssl.Run("req -new -key inter.key -subj '/CN=Test Intermediate CA' -out inter.csr") &&
            m_openssl.Run("x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 2 "
                          "-extfile ext.cnf -extensions ca -out inter.pem") &&
            MakeKey("leaf.key", keyType) &&
            m_openssl.Run("req -new -key leaf.key -subj '/CN=" + commonName + "/OU=" + unit + "' -out leaf.csr") &&
            m_openssl.Run("x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 1 "
                          "-extfile ext.cnf -extensions leaf -out leaf.pem") &&
            m_openssl.Run("x509 -in leaf.pem -outform DER -out leaf.der") &&
            m_openssl.Run("x509 -in inter.pem -outform DER -out inter.der") &&
            m_openssl.Run("x509 -in leaf.pem -pubkey -noout -out leaf.pub");
        if (!made)
            return false;
        m_leafDer = m_openssl.Read("leaf.der");
        m_intermediateDer = m_openssl.Read("inter.der");
        return !m_leafDer.empty() && !m_intermediateDer.empty();
    }

    OpensslCli m_openssl;
    bool m_ready = false;
    std::vector<unsigned char> m_leafDer;
    std::vector<unsigned char> m_intermediateDer;
};

// A SignedFileMaker with the default identity, made on first use, for
// fixtures whose tests do not all sign.
class LazySignedFileMaker {
public:
    SignedFileMaker* operator->() { return &get(); }
    SignedFileMaker& operator*() { return get(); }

private:
    SignedFileMaker& get()
    {
        if (m_maker == nullptr)
            m_maker = std::make_unique<SignedFileMaker>();
        return *m_maker;
    }

    std::unique_ptr<SignedFileMaker> m_maker;
};

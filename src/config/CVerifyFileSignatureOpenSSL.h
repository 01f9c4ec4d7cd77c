#pragma once
#include <vector>

#include "foundation/IVerifyFileSignature.h"

class CCodeSignTlv;

// Checks the code-sign block that the product's file signer appends to shell
// scripts and XML files: the signature over the signed part, the signer's
// name, the embedded original name, the signer's chain to the code-signing
// anchors and the embedded signing time.
class CVerifyFileSignatureOpenSSL : public IVerifyFileSignature {
public:
    long IsValid(const char* path, const char* signer, unsigned long long killDate, const char* originalName,
                 const char* version) override;
    long IsValid(const char* path, std::vector<const char*> signers, unsigned long long killDate,
                 const char* originalName, const char* version) override;
    // The signing time written into the signed file.
    long GetTimestamp(const char* path, unsigned long long& timestamp) override;

    static bool IsBASHFile(const char* path);
    static bool IsXmlFile(const char* path);
    // The catalogue file beside path: its last '.' dropped and ".ctl" added
    // (/tmp/tool.sh gives /tmp/toolsh.ctl). result holds strlen(path) + 5.
    static long MakeCatFilePath(const char* path, char* result);

private:
    long ExtractTLV_File(const char* path, CCodeSignTlv& tlv);
    long checkObjname(const char* path, const char* originalName);
    long VerifyCodeSigningCertificate(CCodeSignTlv& tlv);
};

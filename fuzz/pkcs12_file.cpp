// label: crypto
// PKCS #12 files come from the user and from enrollment replies. The seeds'
// password is "fuzz"; a file that opens with it is taken apart and its
// certificate opened.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <vector>

#include "crypto/CCertPKCS12OpenSSL.h"
#include "crypto/CCertificate.h"
#include "crypto/CDataCrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The file keeps its password sealed by the obfuscation manager, which the
    // client creates at start; without one the file is never opened.
    static const bool ready = [] {
        CSingletonObfuscationMgr* mgr = nullptr;
        return CSingletonObfuscationMgr::createSingletonInstance(mgr) == 0;
    }();
    if (!ready)
        std::abort();
    long rc = 0;
    CCertPKCS12OpenSSL file(rc, std::vector<unsigned char>(data, data + size), "fuzz");
    if (rc != 0) {
        file.IsPasswordRejected();
        return 0;
    }
    std::vector<unsigned char> certificate;
    std::vector<unsigned char> key;
    std::list<std::vector<unsigned char>> authorities;
    std::list<std::vector<unsigned char>> roots;
    file.GetPKCS12Cracked(certificate, key, authorities, roots);
    CCertificate* opened = nullptr;
    if (file.CreateCertificate(opened) == 0 && opened != nullptr)
        file.ReleaseCertificate(opened);
    std::vector<unsigned char> der;
    file.GetPKCS12Der(der);
    return 0;
}

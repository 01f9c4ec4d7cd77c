#pragma once
#include <cstdint>

#include "ipc/CTLV.h"

// The attribute list that carries a file's code signature: a fixed marker
// naming the list as ours, the signer's certificate, intermediate
// certificates and one or more signatures. Kept in signed files and read
// back by the file-signature verifier; never value-protected.
class CCodeSignTlv : public CTLV {
public:
    enum TLV_TYPE : uint32_t {
        TLV_TYPE_NONE = 0,
        TLV_TYPE_COOKIE = 1,
        TLV_TYPE_CERT = 2,
        TLV_TYPE_IMCERT = 3,
        TLV_TYPE_SIGNATURE = 6,
        TLV_TYPE_SIG_TUNFETCHER = 100,
        TLV_TYPE_SIG_TUNFETCHER_SH = 101,
        TLV_TYPE_SIG_TUNAGENT = 102,
        TLV_TYPE_SIG_TUNCLI = 103,
        TLV_TYPE_SIG_TUNUI = 104,
        TLV_TYPE_SIG_UNINSTALL = 106,
        TLV_TYPE_SIG_LIBTUNIPSEC = 107,
        TLV_TYPE_SIG_TUNSETUP = 108,
        TLV_TYPE_SIG_PULSARSETUP = 109,
        TLV_TYPE_SIG_COMPLYSETUP = 110,
        TLV_TYPE_SIG_NATIVE_COMPONENT = 111,
        TLV_TYPE_SIG_LIBTUNLEAF = 112,
    };

    // Which attribute holds the signature of a product file, by base name.
    struct FileSignTuple {
        TLV_TYPE type;
        const char* baseName;
    };

    // The marker, 43 printable characters stored without a NUL. The signing
    // tool and every verifier use this same value.
    static const char ms_Cookie[];
    static constexpr unsigned ms_CookieLength = 43;
    static const FileSignTuple ms_FileSignTuple[];
    static const unsigned ms_NumFileSignTuple;

    // An empty list holding only the marker.
    CCodeSignTlv();

    long AddCookie();
    // Empties the list, then adds the marker.
    long Clear();

    long GetCodeSignTlv(unsigned char* buffer, unsigned& length) const;
    long SetCodeSignTlv(const CCodeSignTlv& other);
    long SetCodeSignTlv(const unsigned char* data, unsigned length);

    // 0 when attribute 1 holds the marker (with or without one NUL after it).
    long IsValid() const;

    // Certificates and signatures longer than 65535 bytes are refused with
    // TLV_ERROR_MAX_VALUE_LEN_EXCEEDED. Readers are two-phase and read the
    // first element of their number.
    long SetCert(const unsigned char* data, unsigned length);
    long GetCert(unsigned char* buffer, unsigned& length) const;
    long AddImCert(const unsigned char* data, unsigned length);
    long GetImCert(unsigned char* buffer, unsigned& length) const;
    // Type 0 picks the number from the path's base name; a name without a
    // row adds nothing and succeeds.
    long SetSignature(const char* path, const unsigned char* data, unsigned length, TLV_TYPE type);
    long GetSignature(const char* path, unsigned char* buffer, unsigned& length, TLV_TYPE type) const;

    static long GetTlvFileTypeFromFile(const char* path, TLV_TYPE& type);
    // Attribute 6 or the number of a row of ms_FileSignTuple.
    static bool IsSignatureType(unsigned type);

    long GetDate(unsigned char* buffer, unsigned& length) const;
    long SetDate(const unsigned char* data, unsigned length);

private:
    long addValue(unsigned type, const unsigned char* data, unsigned length);
    long getValue(unsigned type, unsigned char* buffer, unsigned& length) const;
};

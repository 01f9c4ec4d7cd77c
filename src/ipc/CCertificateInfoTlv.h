#pragma once
#include <string>
#include <vector>

#include "foundation/ResultCodes.h"
#include "ipc/CSmartTLV.h"

class CIPCTLV;

HVX_DECLARE_COMMON_CODES(CERTIFICATEINFO);
constexpr long CERTIFICATEINFO_ERROR_NO_DATA = MakeResultCode(FACILITY_CERTIFICATEINFO, 0x0B);

// One client certificate as the library and the agent describe it to each
// other: thumbprint, store, the certificate itself and the values of a
// challenge signature. Travels serialised as one bytes attribute of the
// messages that carry it; the serialised form is the plain list (text without
// NUL, integers in host order).
class CCertificateInfoTlv : public CSmartTLV {
public:
    enum TLV_TYPE : unsigned {
        TLV_TYPE_THUMBPRINT = 1,
        TLV_TYPE_CERT_STORE = 2,
        TLV_TYPE_CERT_PKCS7 = 3,
        TLV_TYPE_CONTAINER_NAME = 4,
        TLV_TYPE_PROVIDER_NAME = 5,
        TLV_TYPE_PROVIDER_TYPE = 6,
        TLV_TYPE_FROM_SMARTCARD = 7,
        TLV_TYPE_READER_NAME = 9,
        TLV_TYPE_CERT_STORE_MULTI_CERT_AUTH = 10,
        TLV_TYPE_CERT_BASE64 = 11,
        TLV_TYPE_CERT_FORMAT = 12,
        TLV_TYPE_CERT_AUTH_SIGNATURE_BASE64 = 13,
        TLV_TYPE_CERT_AUTH_SIGNATURE_HASH_ALG = 14,
        TLV_TYPE_CERT_EXCHANGED_VIA_PROTOCOL = 15,
        TLV_TYPE_KSP_NAME = 16,
    };

    CCertificateInfoTlv() = default;
    CCertificateInfoTlv(long& result, const CCertificateInfoTlv& other);

    long Serialize(std::vector<unsigned char>& blob) const;
    long Deserialize(const std::vector<unsigned char>& blob);
    long Assign(const CCertificateInfoTlv& other);
    void Clear() { CTLV::Clear(); }
    bool IsSmartcardInfoPopulated() const;

    // The thumbprint and PKCS#7 setters replace an earlier value: readers
    // only ever see the first one, so a second would be lost.
    long SetThumbprint(const std::string& value);
    long GetThumbprint(std::string& value) const;
    bool HasThumbprint() const { return HasAttribute(TLV_TYPE_THUMBPRINT); }
    long SetCertStore(const unsigned& value);
    long GetCertStore(unsigned& value) const;
    bool HasCertStore() const { return HasAttribute(TLV_TYPE_CERT_STORE); }
    long SetCertPKCS7(const std::vector<unsigned char>& value);
    long GetCertPKCS7(std::vector<unsigned char>& value) const;
    bool HasCertPKCS7() const { return HasAttribute(TLV_TYPE_CERT_PKCS7); }
    long SetContainerName(const std::string& value);
    long GetContainerName(std::string& value) const;
    bool HasContainerName() const { return HasAttribute(TLV_TYPE_CONTAINER_NAME); }
    long SetProviderName(const std::string& value);
    long GetProviderName(std::string& value) const;
    bool HasProviderName() const { return HasAttribute(TLV_TYPE_PROVIDER_NAME); }
    long SetProviderType(const unsigned long& value);
    long GetProviderType(unsigned long& value) const;
    bool HasProviderType() const { return HasAttribute(TLV_TYPE_PROVIDER_TYPE); }
    long SetFromSmartcard(bool value);
    long GetFromSmartcard(bool& value) const;
    bool HasFromSmartcard() const { return HasAttribute(TLV_TYPE_FROM_SMARTCARD); }
    long SetReaderName(const std::string& value);
    long GetReaderName(std::string& value) const;
    bool HasReaderName() const { return HasAttribute(TLV_TYPE_READER_NAME); }
    long SetCertStoreMultiCertAuth(const std::string& value);
    long GetCertStoreMultiCertAuth(std::string& value) const;
    bool HasCertStoreMultiCertAuth() const { return HasAttribute(TLV_TYPE_CERT_STORE_MULTI_CERT_AUTH); }
    long SetCertBase64(const std::string& value);
    long GetCertBase64(std::string& value) const;
    bool HasCertBase64() const { return HasAttribute(TLV_TYPE_CERT_BASE64); }
    long SetCertFormat(const std::string& value);
    long GetCertFormat(std::string& value) const;
    bool HasCertFormat() const { return HasAttribute(TLV_TYPE_CERT_FORMAT); }
    long SetCertAuthSignatureBase64(const std::string& value);
    long GetCertAuthSignatureBase64(std::string& value) const;
    bool HasCertAuthSignatureBase64() const { return HasAttribute(TLV_TYPE_CERT_AUTH_SIGNATURE_BASE64); }
    long SetCertAuthSignatureHashAlg(const std::string& value);
    long GetCertAuthSignatureHashAlg(std::string& value) const;
    bool HasCertAuthSignatureHashAlg() const { return HasAttribute(TLV_TYPE_CERT_AUTH_SIGNATURE_HASH_ALG); }
    long SetCertExchangedViaProtocol(bool value);
    long GetCertExchangedViaProtocol(bool& value) const;
    bool HasCertExchangedViaProtocol() const { return HasAttribute(TLV_TYPE_CERT_EXCHANGED_VIA_PROTOCOL); }
    long SetKSPName(const std::string& value);
    long GetKSPName(std::string& value) const;
    bool HasKSPName() const { return HasAttribute(TLV_TYPE_KSP_NAME); }

    // How a message carries a description as one bytes attribute.
    enum class EmptyInfo {
        Skip,   // nothing is added and the setter succeeds
        Report, // nothing is added; CERTIFICATEINFO_ERROR_NO_DATA after a verbose warning
        Fail,   // CERTIFICATEINFO_ERROR_NO_DATA, logged as an error
    };
    static long AppendToMessage(CIPCTLV& message, unsigned short type, const CCertificateInfoTlv& info, EmptyInfo empty,
                                const char* addName);
    // readName names the size and value reads in the log; with verboseMissing
    // a missing attribute is only a verbose warning.
    static long ReadFromMessage(const CIPCTLV& message, unsigned short type, CCertificateInfoTlv& info,
                                const char* readName, bool verboseMissing);

private:
    template <typename T> long setValue(unsigned type, const T& value);
    template <typename T> long getValue(unsigned type, T& value) const;
};

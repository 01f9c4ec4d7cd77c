/*
 * Keeps a certificate description as a list of typed attributes and moves it in and out of
 * messages as one block of bytes. The setters and getters pass through two private templates that
 * pick the base call and even out its result codes. Serialize and Deserialize convert between the
 * list and the bytes, and copying as well as the two message helpers are built on them. Failures
 * are logged where they are noticed, so one fault can leave several log lines as it travels up.
 */
#include "ipc/CCertificateInfoTlv.h"

#include <string.h>

#include "foundation/CAppLogCustomConfig.h"
#include "ipc/CIPCTLV.h"

namespace {
// A verbose record of the certificate component at level 1, as a warning.
void LogCertificateWarning(const char* function, unsigned line, const char* text)
{
    // An empty component string means that this record is not wanted at the current log settings,
    // so nothing is written.
    const std::string components = CAppLog::IsLogVerboseMessage(CUST_LOG_COMPONENT_CERTIFICATE, 1);
    if (!components.empty())
        CAppLog::LogVerboseMessage(function, __FILE_NAME__, line, 'W', components, 1, "%s", text);
}

// The list calls can end with TLV_ERROR_NO_MORE_DATA, which counts as success here; every other
// code passes through unchanged.
long Finish(long rc) { return rc == TLV_ERROR_NO_MORE_DATA ? 0 : rc; }
} // namespace

template <typename T> long CCertificateInfoTlv::setValue(unsigned type, const T& value)
{
    return Finish(SetData(type, value));
}

template <typename T> long CCertificateInfoTlv::getValue(unsigned type, T& value) const
{
    // The base has separate reads for values of variable length, for bool and for fixed-size
    // numbers. The choice is made at compile time from the type of the caller's variable, so
    // changing a getter's parameter type also changes which read it uses.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<unsigned char>>)
        return Finish(getVariableData(type, value));
    else if constexpr (std::is_same_v<T, bool>)
        return Finish(GetData(type, value));
    else
        return Finish(getFixedData(type, value));
}

// A constructor cannot return a code, so result is the only sign that the copy failed; the new
// object then holds no attributes.
CCertificateInfoTlv::CCertificateInfoTlv(long& result, const CCertificateInfoTlv& other)
{
    result = Assign(other);
    if (result != 0)
        HVX_LOG_ERROR("CCertificateInfoTlv::Assign", result);
}

// Works in two passes, first asking for the size and then filling a buffer of exactly that size.
// The blob is emptied at the start and again if the second pass fails, so a caller sees either the
// complete bytes or none.
long CCertificateInfoTlv::Serialize(std::vector<unsigned char>& blob) const
{
    blob.clear();
    unsigned size = 0;
    long rc = Finish(GetTLV(nullptr, size));
    // With no buffer given, TLV_ERROR_INSUFFICIENT_BUFFER is an expected answer, as the call still
    // reports the size needed. Only other codes are real failures.
    if (rc != 0 && rc != TLV_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_ERROR("CTLV::GetTLV", rc);
        return rc;
    }
    // An empty description has its own code, so that AppendToMessage can tell it from a failure
    // and treat it as the caller chose.
    if (size == 0) {
        LogCertificateWarning(__FUNCTION__, __LINE__, "No data to serialize");
        return CERTIFICATEINFO_ERROR_NO_DATA;
    }
    blob.resize(size);
    rc = Finish(GetTLV(blob.data(), size));
    if (rc != 0) {
        HVX_LOG_ERROR("CTLV::GetTLV", rc);
        blob.clear();
    }
    return rc;
}

long CCertificateInfoTlv::Deserialize(const std::vector<unsigned char>& blob)
{
    // An empty blob counts as success and changes nothing: attributes already held stay in place.
    if (blob.empty())
        return 0;
    const long rc = SetTLV(blob.data(), static_cast<unsigned>(blob.size()));
    if (rc != 0) {
        HVX_LOG_ERROR("CTLV::SetTLV", rc);
        // Drops whatever a failed load may have left, so the object ends up empty instead of
        // partly filled. Attributes held before the call are lost as well.
        CTLV::Clear();
    }
    return rc;
}

// Copies by way of the serialised bytes. An empty source therefore fails with
// CERTIFICATEINFO_ERROR_NO_DATA, and since that happens before Deserialize, this object keeps what
// it had.
long CCertificateInfoTlv::Assign(const CCertificateInfoTlv& other)
{
    std::vector<unsigned char> blob;
    long rc = other.Serialize(blob);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::Serialize", rc);
        return rc;
    }
    rc = Deserialize(blob);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificateInfoTlv::Deserialize", rc);
    return rc;
}

bool CCertificateInfoTlv::IsSmartcardInfoPopulated() const
{
    // All four attributes must be present, whatever their values; the from-smartcard flag plays no
    // part in the answer.
    return HasContainerName() && HasProviderName() && HasProviderType() && HasReaderName();
}

long CCertificateInfoTlv::SetThumbprint(const std::string& value)
{
    // The result is not looked at, so a first call, with nothing to remove, goes straight on to
    // adding the value.
    RemoveAttribute(TLV_TYPE_THUMBPRINT);
    return setValue(TLV_TYPE_THUMBPRINT, value);
}
long CCertificateInfoTlv::GetThumbprint(std::string& value) const { return getValue(TLV_TYPE_THUMBPRINT, value); }
long CCertificateInfoTlv::SetCertStore(const unsigned& value) { return setValue(TLV_TYPE_CERT_STORE, value); }
long CCertificateInfoTlv::GetCertStore(unsigned& value) const { return getValue(TLV_TYPE_CERT_STORE, value); }
long CCertificateInfoTlv::SetCertPKCS7(const std::vector<unsigned char>& value)
{
    RemoveAttribute(TLV_TYPE_CERT_PKCS7);
    return setValue(TLV_TYPE_CERT_PKCS7, value);
}
long CCertificateInfoTlv::GetCertPKCS7(std::vector<unsigned char>& value) const
{
    return getValue(TLV_TYPE_CERT_PKCS7, value);
}
long CCertificateInfoTlv::SetContainerName(const std::string& value)
{
    return setValue(TLV_TYPE_CONTAINER_NAME, value);
}
long CCertificateInfoTlv::GetContainerName(std::string& value) const
{
    return getValue(TLV_TYPE_CONTAINER_NAME, value);
}
long CCertificateInfoTlv::SetProviderName(const std::string& value) { return setValue(TLV_TYPE_PROVIDER_NAME, value); }
long CCertificateInfoTlv::GetProviderName(std::string& value) const { return getValue(TLV_TYPE_PROVIDER_NAME, value); }
long CCertificateInfoTlv::SetProviderType(const unsigned long& value)
{
    return setValue(TLV_TYPE_PROVIDER_TYPE, value);
}
long CCertificateInfoTlv::GetProviderType(unsigned long& value) const
{
    return getValue(TLV_TYPE_PROVIDER_TYPE, value);
}
long CCertificateInfoTlv::SetFromSmartcard(bool value) { return setValue(TLV_TYPE_FROM_SMARTCARD, value); }
long CCertificateInfoTlv::GetFromSmartcard(bool& value) const { return getValue(TLV_TYPE_FROM_SMARTCARD, value); }
long CCertificateInfoTlv::SetReaderName(const std::string& value) { return setValue(TLV_TYPE_READER_NAME, value); }
long CCertificateInfoTlv::GetReaderName(std::string& value) const { return getValue(TLV_TYPE_READER_NAME, value); }
long CCertificateInfoTlv::SetCertStoreMultiCertAuth(const std::string& value)
{
    return setValue(TLV_TYPE_CERT_STORE_MULTI_CERT_AUTH, value);
}
long CCertificateInfoTlv::GetCertStoreMultiCertAuth(std::string& value) const
{
    return getValue(TLV_TYPE_CERT_STORE_MULTI_CERT_AUTH, value);
}
long CCertificateInfoTlv::SetCertBase64(const std::string& value) { return setValue(TLV_TYPE_CERT_BASE64, value); }
long CCertificateInfoTlv::GetCertBase64(std::string& value) const { return getValue(TLV_TYPE_CERT_BASE64, value); }
long CCertificateInfoTlv::SetCertFormat(const std::string& value) { return setValue(TLV_TYPE_CERT_FORMAT, value); }
long CCertificateInfoTlv::GetCertFormat(std::string& value) const { return getValue(TLV_TYPE_CERT_FORMAT, value); }
long CCertificateInfoTlv::SetCertAuthSignatureBase64(const std::string& value)
{
    return setValue(TLV_TYPE_CERT_AUTH_SIGNATURE_BASE64, value);
}
long CCertificateInfoTlv::GetCertAuthSignatureBase64(std::string& value) const
{
    return getValue(TLV_TYPE_CERT_AUTH_SIGNATURE_BASE64, value);
}
long CCertificateInfoTlv::SetCertAuthSignatureHashAlg(const std::string& value)
{
    return setValue(TLV_TYPE_CERT_AUTH_SIGNATURE_HASH_ALG, value);
}
long CCertificateInfoTlv::GetCertAuthSignatureHashAlg(std::string& value) const
{
    return getValue(TLV_TYPE_CERT_AUTH_SIGNATURE_HASH_ALG, value);
}
long CCertificateInfoTlv::SetCertExchangedViaProtocol(bool value)
{
    return setValue(TLV_TYPE_CERT_EXCHANGED_VIA_PROTOCOL, value);
}
long CCertificateInfoTlv::GetCertExchangedViaProtocol(bool& value) const
{
    return getValue(TLV_TYPE_CERT_EXCHANGED_VIA_PROTOCOL, value);
}
long CCertificateInfoTlv::SetKSPName(const std::string& value) { return setValue(TLV_TYPE_KSP_NAME, value); }
long CCertificateInfoTlv::GetKSPName(std::string& value) const { return getValue(TLV_TYPE_KSP_NAME, value); }

// Serialises info and adds the bytes to the message as a single attribute of the given type. The
// message is not touched until the blob has been built and its length checked, so an earlier
// failure leaves it as it was.
long CCertificateInfoTlv::AppendToMessage(CIPCTLV& message, unsigned short type, const CCertificateInfoTlv& info,
                                          EmptyInfo empty, const char* addName)
{
    std::vector<unsigned char> blob;
    long rc = info.Serialize(blob);
    // Takes only the empty case, and only for Skip and Report. With Fail the same code drops to
    // the next test, where it is logged as an error and returned.
    if (rc == CERTIFICATEINFO_ERROR_NO_DATA && empty != EmptyInfo::Fail) {
        LogCertificateWarning(__FUNCTION__, __LINE__, "No data to serialize");
        return empty == EmptyInfo::Skip ? 0 : rc;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificateInfoTlv::Serialize", rc);
        return rc;
    }
    // The length is narrowed to 16 bits for the add below, so this test has to come first: a blob
    // of 65,537 bytes would otherwise be announced as 1 byte long.
    if (blob.size() > CTLV::MAX_VALUE_LENGTH) {
        rc = TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
        HVX_LOG_RC('E', addName, rc, "certificate information of %zu bytes", blob.size());
        return rc;
    }
    rc = Finish(message.AddAttribute(type, static_cast<unsigned short>(blob.size()), blob.data()));
    if (rc != 0)
        HVX_LOG_ERROR(addName, rc);
    return rc;
}

// Reads the attribute's size, then its bytes, and loads them into info. Until the final
// Deserialize info is unchanged; if that step fails, info is left empty.
long CCertificateInfoTlv::ReadFromMessage(const CIPCTLV& message, unsigned short type, CCertificateInfoTlv& info,
                                          const char* readName, bool verboseMissing)
{
    unsigned length = 0;
    long rc = message.GetInfoByType(type, static_cast<unsigned char*>(nullptr), length);
    if (rc == TLV_ERROR_NO_ATTRIBUTE && verboseMissing) {
        const std::string text = std::string(readName) + " returned TLV_ERROR_NO_ATTRIBUTE";
        LogCertificateWarning(__FUNCTION__, __LINE__, text.c_str());
        return rc;
    }
    // The first call offers no room, so TLV_ERROR_INSUFFICIENT_BUFFER is the answer that says the
    // attribute exists and length now holds its size. Any other code ends the read here.
    if (rc != TLV_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_ERROR(readName, rc);
        return rc;
    }
    std::vector<unsigned char> blob(length);
    rc = Finish(message.GetInfoByType(type, blob.data(), length));
    if (rc != 0) {
        HVX_LOG_ERROR(readName, rc);
        return rc;
    }
    rc = info.Deserialize(blob);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificateInfoTlv::Deserialize", rc);
    return rc;
}

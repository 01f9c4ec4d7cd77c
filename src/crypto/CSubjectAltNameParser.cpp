/*
 * Decodes a certificate's subjectAltName extension with OpenSSL and sorts its e-mail, DNS and IP
 * entries into the lists of a CSubjectAltName. ParseContext walks the decoded entries in order,
 * passing text through TextUpToNul and address bytes through AddressText. Other kinds of entry are
 * passed over.
 */
#include "crypto/CSubjectAltNameParser.h"

#include <openssl/x509v3.h>

#include <cstdio>

#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"

namespace {
using GeneralNamesPtr = OpensslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;

// The string's bytes up to its first NUL.
std::string TextUpToNul(const ASN1_STRING* value)
{
    const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const int length = ASN1_STRING_length(value);
    if (data == nullptr || length <= 0)
        return {};
    // Built from the stored length, because ASN.1 string data need not end in a NUL.
    std::string text(data, static_cast<size_t>(length));
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}
} // namespace

bool CSubjectAltNameParser<X509>::AddressText(const unsigned char* bytes, int length, std::string& text)
{
    char buffer[64];
    if (bytes != nullptr && length == 4) {
        std::snprintf(buffer, sizeof(buffer), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else if (bytes != nullptr && length == 16) {
        unsigned group[8];
        // Each group joins two bytes, high byte first: 0x0D and 0xB8 give 0x0DB8, which %X then
        // writes as "DB8" without the leading zero.
        for (int i = 0; i < 8; ++i)
            group[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
        std::snprintf(buffer, sizeof(buffer), "%X:%X:%X:%X:%X:%X:%X:%X", group[0], group[1], group[2], group[3],
                      group[4], group[5], group[6], group[7]);
    } else {
        return false;
    }
    text = buffer;
    return true;
}

long CSubjectAltNameParser<X509>::ParseContext(CSubjectAltName& names, const X509* certificate)
{
    if (certificate == nullptr)
        return SUBJECTALTNAME_ERROR_BAD_PARAMETER;
    names.Clear();
    // The decoded list belongs to the caller, and the smart pointer frees it on every return
    // below.
    GeneralNamesPtr general(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    // A certificate without the extension counts as success with empty lists.
    if (!general)
        return 0;
    const int count = sk_GENERAL_NAME_num(general.get());
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general.get(), i);
        // d is a union of pointers, so this one test covers whichever member the type selects
        // below.
        if (entry == nullptr || entry->d.ptr == nullptr)
            continue;
        switch (entry->type) {
        case GEN_EMAIL:
            names.m_emailAddrs.push_back(TextUpToNul(entry->d.rfc822Name));
            break;
        case GEN_DNS:
            names.m_dnsNames.push_back(TextUpToNul(entry->d.dNSName));
            break;
        case GEN_IPADD: {
            std::string text;
            if (AddressText(ASN1_STRING_get0_data(entry->d.iPAddress), ASN1_STRING_length(entry->d.iPAddress), text))
                names.m_ipAddrs.push_back(text);
            else
                HVX_LOG_DEBUG('W', "Unexpected size for IP address");
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

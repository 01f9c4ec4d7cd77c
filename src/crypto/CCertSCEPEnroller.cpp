#include "crypto/CCertSCEPEnroller.h"

#include <openssl/objects.h>
#include <strings.h>

#include "foundation/CAppLog.h"

namespace {
struct AttrToNID {
    const char* name;
    int nid;
};
// Short names a profile may use; the first row that matches wins.
constexpr AttrToNID sm_AttrToNIDTable[] = {
    {"CN", NID_commonName},
    {"O", NID_organizationName},
    {"OU", NID_organizationalUnitName},
    {"C", NID_countryName},
    {"L", NID_localityName},
    {"DNQ", NID_dnQualifier},
    {"DC", NID_domainComponent},
    {"ST", NID_stateOrProvinceName},
    {"SP", NID_stateOrProvinceName},
    {"EA", NID_pkcs9_emailAddress},
    {"N", NID_pkcs9_unstructuredName},
    {"SN", NID_surname},
    {"GN", NID_givenName},
    {"I", NID_initials},
    {"GENQ", NID_generationQualifier},
    {"T", NID_title},
};
} // namespace

void CCertSCEPEnroller::ClearDistName() { m_pSubjectName.reset(); }

long CCertSCEPEnroller::AddDistNameAttribute(const std::string& pair)
{
    const size_t equals = pair.find('=');
    if (equals == std::string::npos)
        return CERTSCEPENROLLER_ERROR_UNKNOWN;
    return AddDistNameAttribute(pair.substr(0, equals), pair.substr(equals + 1));
}

long CCertSCEPEnroller::AddDistNameAttribute(const std::string& name, const std::string& value)
{
    if (!m_pSubjectName) {
        m_pSubjectName.reset(X509_NAME_new());
        if (!m_pSubjectName) {
            HVX_LOG_DEBUG('E', "X509_NAME_new failed");
            return CERTSCEPENROLLER_ERROR_MEMALLOC_FAILED;
        }
    }
    int nid = NID_undef;
    for (const AttrToNID& row : sm_AttrToNIDTable) {
        if (strcasecmp(row.name, name.c_str()) == 0) {
            nid = row.nid;
            break;
        }
    }
    if (nid == NID_undef)
        return CERTSCEPENROLLER_ERROR_UNKNOWN;
    const int added = X509_NAME_add_entry_by_NID(m_pSubjectName.get(), nid, MBSTRING_ASC,
                                                 reinterpret_cast<const unsigned char*>(value.data()),
                                                 static_cast<int>(value.size()), -1, 0);
    if (added != 1) {
        HVX_LOG_DEBUG('E', "X509_NAME_add_entry_by_NID failed: %d", added);
        return CERTSCEPENROLLER_ERROR_UNKNOWN;
    }
    return 0;
}

long CCertSCEPEnroller::GetDistNameDER(std::vector<unsigned char>& der) const
{
    der.clear();
    if (!m_pSubjectName)
        return CERTSCEPENROLLER_ERROR_NULL_POINTER;
    const int length = i2d_X509_NAME(m_pSubjectName.get(), nullptr);
    if (length <= 0) {
        HVX_LOG_RC('E', "i2d_X509_NAME", CERTSCEPENROLLER_ERROR_UNEXPECTED, "length %d", length);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    der.resize(static_cast<size_t>(length));
    unsigned char* out = der.data();
    if (i2d_X509_NAME(m_pSubjectName.get(), &out) != length) {
        der.clear();
        HVX_LOG_ERROR("i2d_X509_NAME", CERTSCEPENROLLER_ERROR_UNEXPECTED);
        return CERTSCEPENROLLER_ERROR_UNEXPECTED;
    }
    return 0;
}

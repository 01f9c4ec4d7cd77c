/*
 * Turns the parse events of the enrollment section into stored settings. setActiveElement
 * remembers which element is open, setAttribute and setActiveElementValue then store data
 * according to that name, and the text event clears it again. Between the start and end of the
 * CertificateSCEP element, text is routed to setSCEPValue instead of being matched against the
 * general settings. Values that fail their check are logged and leave the former setting in place.
 */
#include "config/CertificateEnrollment.h"

#include <sstream>

#include "foundation/CAppLog.h"
#include "foundation/ResultCodes.h"

const std::string CertificateEnrollment::AutomaticHost = "AutomaticSCEPHost";
const std::string CertificateEnrollment::CAURL = "CAURL";
const std::string CertificateEnrollment::PromptForChallengePW = "PromptForChallengePW";
const std::string CertificateEnrollment::CAThumbprint = "Thumbprint";
const std::string CertificateEnrollment::CertImportStore = "CertificateImportStore";
const std::string CertificateEnrollment::CertSCEP = "CertificateSCEP";
const std::string CertificateEnrollment::CADomain = "CADomain";
const std::string CertificateEnrollment::KeySize = "KeySize";
const std::string CertificateEnrollment::DisplayGetCertButton = "DisplayGetCertButton";
const std::string CertificateEnrollment::ExpiryThreshold = "CertificateExpirationThreshold";
const std::string CertificateEnrollment::CertImportStoreLinux = "CertificateImportStoreLinux";
const std::string CertificateEnrollment::CertAccessControl = "CertificateAccessControl";

namespace {

// Leading white space skipped, reading stops at the first character that
// cannot continue the number.
bool ReadInteger(const std::string& text, int& number)
{
    // Text after the number is not looked at: "30 days" gives 30. Text such as "soon", or a number
    // too large for int, makes the extraction fail and returns false.
    std::istringstream in(text);
    return static_cast<bool>(in >> number);
}

} // namespace

// Maps profile element names to the short names used in subject attributes, for example
// "Department_OU" to "OU". setSCEPValue treats a name found here as a subject attribute, so a
// further attribute needs only an entry in this table.
CertificateEnrollment::CertificateEnrollment()
    : m_dnNameMap{{"Name_CN", "CN"},        {"Department_OU", "OU"},  {"Company_O", "O"},
                  {"State_ST", "ST"},       {"State_SP", "SP"},       {"Country_C", "C"},
                  {"Email_EA", "EA"},       {"Domain_DC", "DC"},      {"SurName_SN", "SN"},
                  {"GivenName_GN", "GN"},   {"UnstructName_N", "N"},  {"Initials_I", "I"},
                  {"Qualifier_GEN", "GENQ"}, {"Qualifier_DN", "DNQ"}, {"City_L", "L"},
                  {"Title_T", "T"}}
{
}

void CertificateEnrollment::setActiveElement(const std::string& name)
{
    m_activeElement = name;
    if (name == CertSCEP) {
        // m_bInSCEP follows the element and is dropped at its end, while m_bHasSCEPData stays set
        // to record that the element occurred, even if it was empty.
        m_bInSCEP = true;
        m_bHasSCEPData = true;
    }
}

void CertificateEnrollment::setEndElement(const std::string& name)
{
    if (name == CertSCEP)
        m_bInSCEP = false;
}

void CertificateEnrollment::setAttribute(const std::string& name, const std::string& value)
{
    // Attributes are accepted only while CAURL is the open element, so they have to arrive before
    // its text, which clears m_activeElement.
    if (m_activeElement != CAURL) {
        HVX_LOG_RC('E', "CertificateEnrollment::setAttribute", GLOBAL_ERROR_UNEXPECTED,
                   "Unexpected attribute (name: %s) (value: %s) received.", name.c_str(), value.c_str());
        return;
    }
    if (name == CAThumbprint)
        m_caThumbprint = value;
    else if (name == PromptForChallengePW)
        m_bPromptForChallengePW = value == "true";
    else
        HVX_LOG_RC('E', "CertificateEnrollment::setAttribute", GLOBAL_ERROR_UNEXPECTED,
                   "Unrecognized attribute name (%s).", name.c_str());
}

void CertificateEnrollment::setActiveElementValue(const std::string& value)
{
    if (m_activeElement.empty())
        return;
    if (m_bInSCEP) {
        setSCEPValue(value);
    } else if (m_activeElement == ExpiryThreshold) {
        int days = 0;
        // "30" is stored as 30, while "181" or "soon" leaves the earlier value, which is 0 if none
        // was set.
        if (ReadInteger(value, days) && days >= 1 && days <= static_cast<int>(MaxExpirationThreshold))
            m_expirationThreshold = static_cast<unsigned>(days);
        else
            HVX_LOG_DEBUG('W',
                          "Invalid CertificateEnrollment CertificateExpirationThreshold=\"%s\" specified in profile. "
                          "Value from 0 to %d expected.",
                          value.c_str(), static_cast<int>(MaxExpirationThreshold));
    } else if (m_activeElement == CAURL) {
        m_caURL = value;
    } else if (m_activeElement == AutomaticHost) {
        m_automaticSCEPHost = value;
    }
    // Forgetting the name makes further text, such as the white space between two elements, fall
    // out at the check on top instead of overwriting the value just stored.
    m_activeElement.clear();
}

void CertificateEnrollment::setSCEPValue(const std::string& value)
{
    if (m_activeElement == KeySize) {
        int bits = 0;
        // Only these three sizes are taken. "3072" is logged and the size stays as it was, 1024 by
        // default.
        if (ReadInteger(value, bits) && (bits == 1024 || bits == 2048 || bits == 4096))
            m_keySize = static_cast<unsigned>(bits);
        else
            HVX_LOG_DEBUG('W',
                          "Invalid CertificateSCEP KeySize=\"%s\" specified in profile. Value 1024, 2048, 4096 "
                          "expected.",
                          value.c_str());
    } else if (m_activeElement == DisplayGetCertButton) {
        m_bDisplayGetCertButton = value == "true";
    } else if (m_activeElement == CADomain) {
        m_caDomain = value;
    } else if (m_activeElement == CertAccessControl) {
        m_bCertAccessControl = value == "true";
    } else {
        // Name_CN with the text "host1" adds "CN=host1". Entries keep document order and repeated
        // elements add repeated entries. An element name missing from the table is ignored without
        // a log entry.
        const auto shortName = m_dnNameMap.find(m_activeElement);
        if (shortName != m_dnNameMap.end())
            m_dnAttrList.push_back(shortName->second + "=" + value);
    }
}

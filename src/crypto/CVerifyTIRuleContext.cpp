/*
 * Decides whether a certificate carries one of a rule's values in its template extensions. The
 * constructor makes sure that OpenSSL knows both extensions, then turns the rule text into a first
 * value and a condition; AddRuleValue may append further values before CheckRule is called.
 * CheckRule hands each value in turn to testRule, which reads both extensions as UTF-16 text and
 * compares them under the condition. The two NIDs are shared by all rules of the process and are
 * set under a lock during construction, so a rule must have been constructed with result 0 before
 * its answers mean anything.
 */
#include "crypto/CVerifyTIRuleContext.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <mutex>

#include "foundation/CAppLog.h"
#include "foundation/TTokenParser.h"

// The position of a character here is stored as m_condition and read back as a Condition value, so
// this order and that enumeration must change together. parseRule also searches in this order.
const std::vector<std::string> CVerifyTIRuleContext::sm_sFilterConditions = {"=", "!", ">"};
// True while registration is still to be done; registerExtensions clears it only after both NIDs
// are stored.
bool CVerifyTIRuleContext::ms_addOBJ = true;
short CVerifyTIRuleContext::ms_infoNID = 0;
short CVerifyTIRuleContext::ms_nameNID = 0;

namespace {
// Serialises registration, so that two rules constructed at the same moment do not both create the
// objects.
std::mutex g_registrationLock;

struct TemplateExtension {
    const char* oid;
    const char* shortName;
    const char* longName;
};
constexpr TemplateExtension kTemplateInformation = {"1.3.6.1.4.1.311.21.7", "TI", "Template Information"};
constexpr TemplateExtension kTemplateName = {"1.3.6.1.4.1.311.20.2", "TN", "Template Name"};
// The reason code by which RegisterExtension tells an identifier that OpenSSL already holds from a
// real failure of OBJ_create.
constexpr int kOidExists = 102;

// The NID of the extension, registering it when OpenSSL does not know it; 0
// on failure.
int RegisterExtension(const TemplateExtension& extension)
{
    int nid = OBJ_create(extension.oid, extension.shortName, extension.longName);
    if (nid != NID_undef)
        return nid;
    // An identifier that exists already is no failure: other code may have created it, or an
    // earlier attempt registered this one and then failed on the second. The error queue is
    // emptied so that later OpenSSL calls on this thread do not find a stale entry.
    if (ERR_GET_REASON(ERR_peek_last_error()) == kOidExists) {
        ERR_clear_error();
        return OBJ_txt2nid(extension.oid);
    }
    const unsigned long code = ERR_get_error();
    char text[512];
    ERR_error_string_n(code, text, sizeof(text));
    HVX_LOG_DEBUG('E', "OBJ_create failed for OID %s with error %lXh, '%s'", extension.oid, code, text);
    return NID_undef;
}

// Widens byte by byte without decoding. The loop variable is unsigned so that a byte such as 0xE9
// becomes 0x00E9 and is not sign-extended to 0xFFE9.
std::u16string Widen(const std::string& text)
{
    std::u16string wide;
    for (unsigned char c : text)
        wide.push_back(c);
    return wide;
}

// Case matters. A text shorter than the prefix compares unequal, because compare clamps the count
// to what is there; an empty text fails even against an empty prefix.
bool BeginsWith(const std::u16string& text, const std::u16string& prefix)
{
    return !text.empty() && text.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

const char* CVerifyTIRuleContext::describe(long code)
{
    // Named in the row one below the facility the codes carry.
    const unsigned named = static_cast<unsigned>(code) - (1u << 16);
    // An unknown code gives an empty string, so the result can go straight into a log call.
    const char* name = CAppLog::GetErrorName(named);
    return name != nullptr ? name : "";
}

bool CVerifyTIRuleContext::registerExtensions()
{
    std::lock_guard<std::mutex> guard(g_registrationLock);
    if (!ms_addOBJ)
        return true;
    const int info = RegisterExtension(kTemplateInformation);
    // The second extension is tried only when the first succeeded. Both NIDs go through locals, so
    // a half-finished attempt leaves the static members at 0 and the flag set.
    const int name = info != NID_undef ? RegisterExtension(kTemplateName) : NID_undef;
    if (info == NID_undef || name == NID_undef)
        return false;
    ms_infoNID = static_cast<short>(info);
    ms_nameNID = static_cast<short>(name);
    ms_addOBJ = false;
    return true;
}

// Every path writes result. After a failure the object still exists, but without values and with
// NO_CONDITION, so it matches no certificate.
CVerifyTIRuleContext::CVerifyTIRuleContext(long& result, const std::string& ruleText)
{
    if (!registerExtensions()) {
        result = VERIFYTEMPLATEIDENTIFIER_ERROR_NOT_INITIALIZED;
        CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, 'E', "CVerifyTIRuleContext::CVerifyTIRuleContext",
                               static_cast<unsigned>(result), describe(result), nullptr);
        return;
    }
    if (ruleText.empty()) {
        result = VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER;
        return;
    }
    result = parseRule(ruleText);
    if (result != 0)
        CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, 'E', "CVerifyTIRuleContext::parseRule",
                               static_cast<unsigned>(result), describe(result), nullptr);
}

// Looks for the same characters as sm_sFilterConditions. A character added to only one of the two
// places would make parseRule and this test disagree about what a rule is.
bool CVerifyTIRuleContext::HasConditional(const std::string& token)
{
    return token.find_first_of("=!>") != std::string::npos;
}

long CVerifyTIRuleContext::AddRuleValue(const std::string& value)
{
    if (value.empty())
        return VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER;
    m_values.push_back(value);
    return 0;
}

long CVerifyTIRuleContext::parseRule(const std::string& ruleText)
{
    // The table order decides, not the position in the text: a text that holds both "!" and "=" is
    // taken as "=". For "VPN>" the first two searches fail and index 2, CONTAINS, is stored.
    for (size_t index = 0; index < sm_sFilterConditions.size(); ++index) {
        const std::string& condition = sm_sFilterConditions[index];
        if (ruleText.find(condition) == std::string::npos)
            continue;
        // What follows the condition character is not read.
        TTokenParser<char> parser(ruleText);
        std::string value;
        parser.NextTokenStr(value, condition);
        const long rc = AddRuleValue(value);
        if (rc != 0) {
            CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, 'I', "CVerifyTIRuleContext::AddRuleValue",
                                   static_cast<unsigned>(rc), describe(rc), nullptr);
            return rc;
        }
        // Set only after the value was accepted, so a failed parse leaves NO_CONDITION.
        m_condition = static_cast<int>(index);
        return 0;
    }
    CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, 'E', "CTokenParser::NextToken",
                           static_cast<unsigned>(VERIFYTEMPLATEIDENTIFIER_ERROR_OPERATOR_NOT_FOUND),
                           describe(VERIFYTEMPLATEIDENTIFIER_ERROR_OPERATOR_NOT_FOUND), "Failed to parse: %s",
                           ruleText.c_str());
    return VERIFYTEMPLATEIDENTIFIER_ERROR_OPERATOR_NOT_FOUND;
}

X509_EXTENSION* CVerifyTIRuleContext::getExtensionFromOID(const X509* certificate, short& nid)
{
    // A NID of 0 means that the extension was not registered, and is answered like an absent
    // extension.
    if (certificate == nullptr || nid <= 0)
        return nullptr;
    // Starting at -1 searches from the first extension, so the first of several is taken. The
    // returned pointer belongs to the certificate and must not be freed.
    const int index = X509_get_ext_by_NID(certificate, nid, -1);
    return index < 0 ? nullptr : X509_get_ext(certificate, index);
}

std::u16string CVerifyTIRuleContext::getDataFromExtension(X509_EXTENSION* extension)
{
    if (extension == nullptr) {
        HVX_LOG_DEBUG('I', "Extension cannot be a nullptr.");
        return {};
    }
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    const unsigned char* data = value != nullptr ? ASN1_STRING_get0_data(value) : nullptr;
    const long size = value != nullptr ? ASN1_STRING_length(value) : 0;
    if (data == nullptr || size <= 0) {
        HVX_LOG_DEBUG('E', "Extension data cannot be null or empty.");
        return {};
    }
    const unsigned char* cursor = data;
    long length = 0;
    int tag = 0;
    int tagClass = 0;
    // Moves cursor past the header to the content; bit 0x80 of the return value reports a
    // malformed header.
    if (ASN1_get_object(&cursor, &length, &tag, &tagClass, size) & 0x80) {
        HVX_LOG_DEBUG('E', "Failed to parse extension ASN.1 header.");
        return {};
    }
    // The loops below index from cursor, so the content must fit in what the header left. For 1E
    // 06 00 56 00 50 00 4E the size is 8, the header takes 2, and the length 6 just fits.
    if (length < 0 || length > size - (cursor - data)) {
        HVX_LOG_DEBUG('E', "Invalid extension ASN.1 length.");
        return {};
    }
    if (tagClass == V_ASN1_UNIVERSAL && tag == V_ASN1_BMPSTRING) {
        if (length % 2 != 0) {
            HVX_LOG_DEBUG('E', "Invalid BMPString length.");
            return {};
        }
        // BMPString units are big-endian: 00 56 00 50 00 4E becomes "VPN".
        std::u16string text;
        for (long i = 0; i < length; i += 2)
            text.push_back(static_cast<char16_t>((cursor[i] << 8) | cursor[i + 1]));
        return text;
    }
    if (tagClass != V_ASN1_UNIVERSAL || tag != V_ASN1_SEQUENCE) {
        HVX_LOG_DEBUG('E', "Unexpected Template type.");
        return {};
    }
    std::u16string identifier;
    const unsigned char* end = cursor + length;
    while (cursor < end) {
        // Kept because d2i_ASN1_OBJECT needs the whole element, header included, while cursor
        // already points past the header.
        const unsigned char* item = cursor;
        long itemLength = 0;
        if (ASN1_get_object(&cursor, &itemLength, &tag, &tagClass, end - cursor) & 0x80) {
            HVX_LOG_DEBUG('E', "Failed to parse Template Information sequence item.");
            return {};
        }
        if (itemLength < 0 || itemLength > end - cursor) {
            HVX_LOG_DEBUG('E', "Invalid item length in Template Information.");
            return {};
        }
        if (tagClass == V_ASN1_UNIVERSAL && tag == V_ASN1_OBJECT) {
            const unsigned char* objectCursor = item;
            ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &objectCursor, (cursor - item) + itemLength);
            if (object == nullptr) {
                HVX_LOG_DEBUG('E', "Failed to parse OID in Template Information.");
                return {};
            }
            char text[256];
            // With 0 as the last argument, an identifier that OpenSSL has a name for comes out as
            // that name, and others as dotted decimal. Filter values are compared with this text.
            const int written = OBJ_obj2txt(text, sizeof(text), object, 0);
            ASN1_OBJECT_free(object);
            if (written > 0) {
                HVX_LOG_DEBUG('I', "Template Information OID: %s", text);
                identifier = Widen(text);
            }
        }
        // Steps over items of other types too. A later object identifier replaces an earlier one,
        // and a malformed item discards whatever was found.
        cursor += itemLength;
    }
    return identifier;
}

bool CVerifyTIRuleContext::testRule(const X509* certificate, const std::string& value)
{
    if (certificate == nullptr || value.empty())
        return false;
    short nameNid = ms_nameNID;
    short infoNid = ms_infoNID;
    X509_EXTENSION* nameExtension = getExtensionFromOID(certificate, nameNid);
    X509_EXTENSION* infoExtension = getExtensionFromOID(certificate, infoNid);
    // An absent extension counts as empty text. It can never satisfy "=" or ">", as value is not
    // empty, while a certificate with neither extension satisfies "!".
    const std::u16string name = nameExtension != nullptr ? getDataFromExtension(nameExtension) : std::u16string();
    const std::u16string info = infoExtension != nullptr ? getDataFromExtension(infoExtension) : std::u16string();
    const std::u16string wanted = Widen(value);
    switch (m_condition) {
    case EQUAL:
        return BeginsWith(name, wanted) || BeginsWith(info, wanted);
    case NOT_EQUAL:
        return !BeginsWith(name, wanted) && !BeginsWith(info, wanted);
    case CONTAINS:
        return info.find(wanted) != std::u16string::npos || name.find(wanted) != std::u16string::npos;
    default:
        HVX_LOG_DEBUG('E', "Invalid TITEST conditional");
        return false;
    }
}

long CVerifyTIRuleContext::CheckRule(const X509* certificate)
{
    if (certificate == nullptr)
        return VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER;
    // The values are alternatives: the first that passes ends the search, and a rule without
    // values never matches.
    for (const std::string& value : m_values)
        if (testRule(certificate, value))
            return 0;
    return VERIFYTEMPLATEIDENTIFIER_ERROR_FAILED_MATCH;
}

/*
 * Collects the profile's rules for choosing a client certificate and renders them as
 * comma-separated filter strings. The parse events fill the lists: a start event sets the current
 * element and may open a rule, attributes and text go to the open rule or to a key list, and end
 * events close it. The getFormatted methods later read those lists without changing them. Rules
 * are heap objects owned by the two rule lists, and the current-rule pointers merely refer to an
 * entry there.
 */
#include "config/CertificateMatch.h"

#include "foundation/CAppLog.h"
#include "foundation/ResultCodes.h"

// These strings are element names, attribute names and attribute values at once. The
// DistinguishedName constructor copies Equal, Disabled and Enabled from here, so no rule may be
// built by another source file's static initialization, which could run before these exist.
const std::string DistinguishedName::DistinguishedNm = "DistinguishedName";
const std::string DistinguishedName::DistinguishedNmDef = "DistinguishedNameDefinition";
const std::string DistinguishedName::Wildcard = "Wildcard";
const std::string DistinguishedName::MatchCase = "MatchCase";
const std::string DistinguishedName::Oper = "Operator";
const std::string DistinguishedName::DefinitionName = "Name";
const std::string DistinguishedName::DefinitionPattern = "Pattern";
const std::string DistinguishedName::Enabled = "Enabled";
const std::string DistinguishedName::Disabled = "Disabled";
const std::string DistinguishedName::Equal = "Equal";
const std::string DistinguishedName::NotEqual = "NotEqual";

const std::string TemplateIdentifier::sm_tstrTemplateIdentifier = "TemplateIdentifier";
const std::string TemplateIdentifier::sm_tstrTemplateIdentifierDef = "TemplateIdentifierDefinition";
const std::string TemplateIdentifier::sm_tstrOper = "Operator";
const std::string TemplateIdentifier::sm_tstrEqual = "Equal";
const std::string TemplateIdentifier::sm_tstrNotEqual = "NotEqual";
const std::string TemplateIdentifier::sm_tstrInclude = "Include";
const std::string TemplateIdentifier::sm_tstrDelimeter = ",";

const std::string CertificateMatch::MatchKey = "MatchKey";
const std::string CertificateMatch::ExtendedMatchKey = "ExtendedMatchKey";
const std::string CertificateMatch::CustomExtendedMatchKey = "CustomExtendedMatchKey";
const std::string CertificateMatch::MatchOnlyCertsWithEKU = "MatchOnlyCertsWithEKU";
const std::string CertificateMatch::MatchOnlyCertsWithKU = "MatchOnlyCertsWithKU";

namespace {

// Subject names first, then the same with the issuer prefix.
const char* const kDistinguishedNameKeys[] = {"CN", "DC", "SN", "GN", "N", "I", "GENQ", "DNQ",
                                              "C",  "L",  "SP", "ST", "O", "OU", "T", "EA"};

// The first flag, not an empty result, decides about the separator, so an empty first item still
// counts: "" and "a" give ",a". An empty list gives an empty string.
std::string JoinItems(const std::list<std::string>& items)
{
    std::string joined;
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            joined += TemplateIdentifier::sm_tstrDelimeter;
        joined += item;
        first = false;
    }
    return joined;
}

} // namespace

// A rule starts as an exact, case-sensitive comparison for equality, and attributes change only
// what they name. The 16 keys are entered twice, plain and prefixed, so both "CN" and "ISSUER-CN"
// are recognised, 32 names in all.
DistinguishedName::DistinguishedName() : m_operator(Equal), m_wildcard(Disabled), m_matchCase(Enabled)
{
    for (const char* key : kDistinguishedNameKeys)
        m_recognisedNames.emplace_back(key);
    for (const char* key : kDistinguishedNameKeys)
        m_recognisedNames.push_back(std::string("ISSUER-") + key);
}

// The comparison is exact, so "cn" is not recognised. The result is advisory:
// setActiveElementValue calls this for the warning and stores the name either way.
bool DistinguishedName::isDNValid(const std::string& name) const
{
    for (const auto& known : m_recognisedNames)
        if (known == name)
            return true;
    const std::string text = "Unrecognized distinguished name <" + name + "> found.  Using anyway.";
    // The name comes from the profile, so the text is passed as an argument to "%s" and a percent
    // sign in it is not taken for a format.
    HVX_LOG_RC('W', "DistinguishedName::isDNValid", 0, "%s", text.c_str());
    return false;
}

// A rule needs both parts. getFormattedDistinguishedName and dump skip the contents of a rule for
// which this is false, so a half-filled definition never reaches the filter.
bool DistinguishedName::isValid() const { return !m_name.empty() && !m_pattern.empty(); }

// Each table serves twice: its names decide which keys the parse events accept, and its values are
// what the filter strings contain, such as "8" for Digital_Signature. An entry must not have an
// empty value, because getFormattedKey reads that as an unknown name.
CertificateMatch::CertificateMatch()
    : m_keyUsageTable{{"Decipher_Only", "0"},    {"Encipher_Only", "1"},     {"CRL_Sign", "2"},
                      {"Key_Cert_Sign", "3"},    {"Key_Agreement", "4"},     {"Data_Encipherment", "5"},
                      {"Key_Encipherment", "6"}, {"Non_Repudiation", "7"},   {"Digital_Signature", "8"}},
      m_extendedKeyUsageTable{{"ServerAuth", "1.3.6.1.5.5.7.3.1"},     {"ClientAuth", "1.3.6.1.5.5.7.3.2"},
                              {"CodeSign", "1.3.6.1.5.5.7.3.3"},       {"EmailProtect", "1.3.6.1.5.5.7.3.4"},
                              {"IPSecEndSystem", "1.3.6.1.5.5.7.3.5"}, {"IPSecTunnel", "1.3.6.1.5.5.7.3.6"},
                              {"IPSecUser", "1.3.6.1.5.5.7.3.7"},      {"TimeStamp", "1.3.6.1.5.5.7.3.8"},
                              {"OCSPSign", "1.3.6.1.5.5.7.3.9"},       {"DVCS", "1.3.6.1.5.5.7.3.10"},
                              {"IKEIntermediate", "1.3.6.1.5.5.8.2.2"}}
{
}

// The lists own their rules, so these loops are the one place where rules are freed. The
// current-rule pointers refer to the same objects and must not be deleted as well.
CertificateMatch::~CertificateMatch()
{
    for (auto* rule : m_distinguishedNames)
        delete rule;
    for (auto* rule : m_templateIdentifiers)
        delete rule;
}

void CertificateMatch::setActiveElement(const std::string& name)
{
    m_currentElement = name;
    if (name == DistinguishedName::DistinguishedNm) {
        m_inDistinguishedName = true;
    } else if (name == DistinguishedName::DistinguishedNmDef) {
        // A definition outside its section still gets a rule, which then
        // receives nothing and stays out of the filter.
        m_distinguishedNames.push_back(new DistinguishedName());
        // The pointer stays on this rule while the child elements Name and Pattern become the
        // current element, which is how their text finds its rule. The next definition moves it
        // on.
        m_currentDistinguishedName = m_distinguishedNames.back();
    } else if (name == TemplateIdentifier::sm_tstrTemplateIdentifier) {
        m_inTemplateIdentifier = true;
    } else if (name == TemplateIdentifier::sm_tstrTemplateIdentifierDef) {
        // The reader repeats the start before the element's text: keep filling
        // the open definition.
        if (m_currentTemplateIdentifier == nullptr) {
            m_templateIdentifiers.push_back(new TemplateIdentifier());
            m_currentTemplateIdentifier = m_templateIdentifiers.back();
        }
    }
}

// Attributes belong to the definition whose start was reported last, so they must arrive before
// any text event, which clears m_currentElement.
void CertificateMatch::setAttribute(const std::string& name, const std::string& value)
{
    // An empty attribute counts as not given, so the rule keeps the default from its constructor.
    if (value.empty())
        return;
    if (m_inDistinguishedName && m_currentDistinguishedName != nullptr &&
        m_currentElement == DistinguishedName::DistinguishedNmDef) {
        if (name == DistinguishedName::Wildcard)
            m_currentDistinguishedName->m_wildcard = value;
        else if (name == DistinguishedName::Oper)
            m_currentDistinguishedName->m_operator = value;
        else if (name == DistinguishedName::MatchCase)
            m_currentDistinguishedName->m_matchCase = value;
        else
            HVX_LOG_RC('E', "CertificateMatch::setAttribute", GLOBAL_ERROR_UNEXPECTED,
                       "Unrecognized attribute name (%s).", name.c_str());
        return;
    }
    if (m_inTemplateIdentifier && m_currentTemplateIdentifier != nullptr &&
        m_currentElement == TemplateIdentifier::sm_tstrTemplateIdentifierDef) {
        if (name == TemplateIdentifier::sm_tstrOper)
            m_currentTemplateIdentifier->m_operator = value;
        else
            HVX_LOG_RC('E', "CertificateMatch::setAttribute", GLOBAL_ERROR_UNEXPECTED,
                       "Unrecognized attribute name (%s).", name.c_str());
        return;
    }
    HVX_LOG_RC('E', "CertificateMatch::setAttribute", GLOBAL_ERROR_UNEXPECTED,
               "Unexpected attribute (name: %s) (value: %s) received.", name.c_str(), value.c_str());
}

void CertificateMatch::setActiveElementValue(const std::string& text)
{
    if (m_currentElement.empty())
        return;
    // While a name rule is open, its section takes all text: elements other than Name and Pattern
    // are dropped here and do not reach the key lists below.
    if (m_inDistinguishedName && m_currentDistinguishedName != nullptr) {
        if (m_currentElement == DistinguishedName::DefinitionPattern) {
            m_currentDistinguishedName->m_pattern = text;
        } else if (m_currentElement == DistinguishedName::DefinitionName) {
            m_currentDistinguishedName->isDNValid(text);
            m_currentDistinguishedName->m_name = text;
        }
    } else if (m_inTemplateIdentifier && m_currentTemplateIdentifier != nullptr) {
        if (m_currentElement == TemplateIdentifier::sm_tstrTemplateIdentifierDef)
            m_currentTemplateIdentifier->m_value = text;
    } else if (m_currentElement == MatchKey) {
        // Unknown key names are left out at this point, so the lists hold only names that the
        // tables can translate.
        if (isMatchKeyValid(text))
            m_matchKeys.push_back(text);
    } else if (m_currentElement == ExtendedMatchKey) {
        if (isExtMatchKeyValid(text))
            m_extendedMatchKeys.push_back(text);
    } else if (m_currentElement == MatchOnlyCertsWithKU) {
        // Only the exact text "true" switches the option on; "TRUE" or "1" switches it off.
        m_matchOnlyCertsWithKU = text == "true";
    } else if (m_currentElement == MatchOnlyCertsWithEKU) {
        m_matchOnlyCertsWithEKU = text == "true";
    } else if (m_currentElement == CustomExtendedMatchKey) {
        // Custom keys have no table to be checked against and are kept as written, duplicates
        // included.
        m_customExtendedMatchKeys.push_back(text);
    }
    // Until the next start event, further text is ignored by the check on top, so white space
    // after a value cannot replace it.
    m_currentElement.clear();
}

void CertificateMatch::setEndElement(const std::string& name)
{
    if (name == TemplateIdentifier::sm_tstrTemplateIdentifier) {
        m_inTemplateIdentifier = false;
        // Leaving a section resets its pointer too, so that later elements are no longer written
        // into the last rule.
        m_currentTemplateIdentifier = nullptr;
    } else if (name == DistinguishedName::DistinguishedNm) {
        m_inDistinguishedName = false;
        m_currentDistinguishedName = nullptr;
    } else if (name == TemplateIdentifier::sm_tstrTemplateIdentifierDef) {
        // Closing the definition is what lets the next start create a new rule. Without this, a
        // second definition in the same section would overwrite the first, as setActiveElement
        // reuses an open one.
        m_currentTemplateIdentifier = nullptr;
    }
}

bool CertificateMatch::isMatchKeyValid(const std::string& name) const
{
    if (m_keyUsageTable.count(name) != 0)
        return true;
    HVX_LOG_RC('E', "CertificateMatch::isMatchKeyValid", GLOBAL_ERROR_UNEXPECTED,
               "Unrecognized certificate match key <%s> found.  Ignoring.", name.c_str());
    return false;
}

bool CertificateMatch::isExtMatchKeyValid(const std::string& name) const
{
    if (m_extendedKeyUsageTable.count(name) != 0)
        return true;
    HVX_LOG_RC('E', "CertificateMatch::isExtMatchKeyValid", GLOBAL_ERROR_UNEXPECTED,
               "Unrecognized certificate extended match key <%s> found.  Dropping.", name.c_str());
    return false;
}

// An empty string stands for "not found". find is used because operator[] would insert the missing
// name and is not available on a const table.
std::string CertificateMatch::getKeyValue(const KeyTable& table, const std::string& name)
{
    const auto found = table.find(name);
    return found == table.end() ? std::string() : found->second;
}

std::string CertificateMatch::getMatchKeyValue(const std::string& name) const
{
    return getKeyValue(m_keyUsageTable, name);
}

std::string CertificateMatch::getExtendedMatchKeyValue(const std::string& name) const
{
    return getKeyValue(m_extendedKeyUsageTable, name);
}

// Translates names through the table and keeps their order: Digital_Signature and Key_Encipherment
// give "8,6". An empty table means there is nothing to translate, so the names are joined as they
// are.
std::string CertificateMatch::getFormattedKey(const std::list<std::string>& names, const KeyTable& table)
{
    if (table.empty())
        return JoinItems(names);
    std::list<std::string> items;
    for (const auto& name : names) {
        std::string value = getKeyValue(table, name);
        if (value.empty()) {
            HVX_LOG_RC('E', "CertificateMatch::getKeyValue", GLOBAL_ERROR_UNEXPECTED,
                       "The cert match tag <%s> is not recognized. Validate profile using PellionProfile.xsd",
                       name.c_str());
            // An unknown name is logged but passed on untranslated, so the list keeps its length
            // and the condition does not silently vanish.
            value = name;
        }
        items.push_back(value);
    }
    return JoinItems(items);
}

std::string CertificateMatch::getFormattedKey(const std::list<std::string>& names) { return JoinItems(names); }

std::string CertificateMatch::getFormattedMatchKey() const { return getFormattedKey(m_matchKeys, m_keyUsageTable); }

std::string CertificateMatch::getFormattedExtendedMatchKey() const
{
    // Named keys are translated and custom ones are taken literally, named ones first: ClientAuth
    // with a custom "1.2.3" gives "1.3.6.1.5.5.7.3.2,1.2.3". The two early returns avoid a stray
    // comma when one part is empty.
    const std::string named = getFormattedKey(m_extendedMatchKeys, m_extendedKeyUsageTable);
    const std::string custom = getFormattedKey(m_customExtendedMatchKeys);
    if (named.empty())
        return custom;
    if (custom.empty())
        return named;
    return named + TemplateIdentifier::sm_tstrDelimeter + custom;
}

// Writes each complete rule as name, condition and pattern. With the defaults, CN and "host" give
// "CN=host"; with Wildcard enabled and MatchCase disabled they give "CN*^host"; with NotEqual
// alone, "CN!host".
std::string CertificateMatch::getFormattedDistinguishedName() const
{
    std::list<std::string> items;
    for (const auto* rule : m_distinguishedNames) {
        if (!rule->isValid())
            continue;
        const bool wildcard = rule->m_wildcard == DistinguishedName::Enabled;
        std::string condition;
        // Only the exact text "Equal" selects equality. Every other operator value takes the
        // negated branch, since setAttribute stores operators without checking them.
        if (rule->m_operator == DistinguishedName::Equal) {
            // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic push
            #pragma GCC diagnostic ignored "-Wrestrict"
            #endif
            condition = wildcard ? "*" : "=";
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic pop
            #endif
        } else
            condition = wildcard ? "!*" : "!";
        // "^" marks a comparison that ignores case. It is added for any MatchCase value other than
        // "Enabled" and goes last, directly before the pattern.
        if (rule->m_matchCase != DistinguishedName::Enabled)
            condition += "^";
        items.push_back(rule->m_name + condition + rule->m_pattern);
    }
    return JoinItems(items);
}

// A value "web" becomes "web=" for Equal, "web!" for NotEqual and "web>" for any other operator,
// Include among them. Definitions that never received text have an empty value and are left out.
std::string CertificateMatch::getFormattedTemplateIdentifierMatching() const
{
    std::list<std::string> items;
    for (const auto* rule : m_templateIdentifiers) {
        if (rule->m_value.empty())
            continue;
        // The condition follows the value.
        const char* condition = ">";
        if (rule->m_operator == TemplateIdentifier::sm_tstrEqual)
            condition = "=";
        else if (rule->m_operator == TemplateIdentifier::sm_tstrNotEqual)
            condition = "!";
        items.push_back(rule->m_value + condition);
    }
    return JoinItems(items);
}

// Lists the collected rules as readable text for diagnosis, with the translated value in brackets
// behind each named key. Headings appear even when their list is empty.
std::string CertificateMatch::dump() const
{
    std::string text = "\nMatch Key:";
    for (const auto& name : m_matchKeys)
        text += "\n\t" + name + "\t(" + getMatchKeyValue(name) + ")";
    text += "\nExtended Match Key:";
    for (const auto& name : m_extendedMatchKeys)
        text += "\n\t" + name + "\t(" + getExtendedMatchKeyValue(name) + ")";
    text += "\nCustom Match Key:";
    for (const auto& oid : m_customExtendedMatchKeys)
        text += "\n\t" + oid;
    text += "\nDistinguished Name Matching:";
    for (const auto* rule : m_distinguishedNames) {
        // The line break is written before the rule is tested, so an incomplete rule shows up as a
        // blank line here although the filter string omits it.
        text += "\n\t";
        if (rule->isValid())
            text += "Wildcard : " + rule->m_wildcard + "\tOperator : " + rule->m_operator +
                    "MatchCase : " + rule->m_matchCase + "\n\tName : " + rule->m_name +
                    "\tPattern : " + rule->m_pattern + "\n";
    }
    text += "\nTemplate Identifier Matching:";
    for (const auto* rule : m_templateIdentifiers) {
        text += "\n\t";
        if (!rule->m_value.empty())
            text += "Template Value : " + rule->m_value + "\tOperator : " + rule->m_operator + "\n";
    }
    return text;
}

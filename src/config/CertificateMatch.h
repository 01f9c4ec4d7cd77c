#pragma once
// The client profile's certificate-matching rules: which key usages, extended
// key usages, distinguished names and certificate templates a client
// certificate must carry to be offered at login. Filled from the parse events
// of the profile's "CertificateMatch" element; read as four filter strings and
// two flags when client certificates are enumerated.
#include <list>
#include <map>
#include <string>

// One rule on the subject's or issuer's distinguished name.
class DistinguishedName {
public:
    DistinguishedName();
    virtual ~DistinguishedName() = default;

    // Only logs when name is none of the recognised names; the caller uses it anyway.
    bool isDNValid(const std::string& name) const;
    // Both a name and a pattern are set.
    bool isValid() const;

    std::string m_operator;
    std::string m_wildcard;
    std::string m_matchCase;
    std::string m_name;
    std::string m_pattern;
    std::list<std::string> m_recognisedNames;

    static const std::string DistinguishedNm;
    static const std::string DistinguishedNmDef;
    static const std::string Wildcard;
    static const std::string MatchCase;
    static const std::string Oper;
    static const std::string DefinitionName;
    static const std::string DefinitionPattern;
    static const std::string Enabled;
    static const std::string Disabled;
    static const std::string Equal;
    static const std::string NotEqual;
};

// One rule on the certificate-template identifier.
struct TemplateIdentifier {
    std::string m_value;
    std::string m_operator = sm_tstrEqual;

    static const std::string sm_tstrTemplateIdentifier;
    static const std::string sm_tstrTemplateIdentifierDef;
    static const std::string sm_tstrOper;
    static const std::string sm_tstrEqual;
    static const std::string sm_tstrNotEqual;
    static const std::string sm_tstrInclude;
    static const std::string sm_tstrDelimeter;
};

class CertificateMatch {
public:
    using KeyTable = std::map<std::string, std::string>;

    CertificateMatch();
    virtual ~CertificateMatch();
    CertificateMatch(const CertificateMatch&) = delete;
    CertificateMatch& operator=(const CertificateMatch&) = delete;

    // Parse events of everything inside the profile's "CertificateMatch"
    // element, in document order.
    void setActiveElement(const std::string& name);
    void setAttribute(const std::string& name, const std::string& value);
    void setActiveElementValue(const std::string& text);
    void setEndElement(const std::string& name);

    bool isMatchKeyValid(const std::string& name) const;
    bool isExtMatchKeyValid(const std::string& name) const;
    // Empty when name is not in the table.
    static std::string getKeyValue(const KeyTable& table, const std::string& name);
    std::string getMatchKeyValue(const std::string& name) const;
    std::string getExtendedMatchKeyValue(const std::string& name) const;
    // The names, each replaced by its table value, joined by ",".
    static std::string getFormattedKey(const std::list<std::string>& names, const KeyTable& table);
    // The names joined by "," as they are.
    static std::string getFormattedKey(const std::list<std::string>& names);

    std::string getFormattedMatchKey() const;
    std::string getFormattedExtendedMatchKey() const;
    std::string getFormattedDistinguishedName() const;
    std::string getFormattedTemplateIdentifierMatching() const;
    bool isMatchOnlyCertsWithEKU() const { return m_matchOnlyCertsWithEKU; }
    bool isMatchOnlyCertsWithKU() const { return m_matchOnlyCertsWithKU; }

    // The rules as log text.
    std::string dump() const;

    const std::list<std::string>& getMatchKeys() const { return m_matchKeys; }
    const std::list<std::string>& getExtendedMatchKeys() const { return m_extendedMatchKeys; }
    const std::list<std::string>& getCustomExtendedMatchKeys() const { return m_customExtendedMatchKeys; }
    const std::list<DistinguishedName*>& getDistinguishedNames() const { return m_distinguishedNames; }
    const std::list<TemplateIdentifier*>& getTemplateIdentifiers() const { return m_templateIdentifiers; }

    static const std::string MatchKey;
    static const std::string ExtendedMatchKey;
    static const std::string CustomExtendedMatchKey;
    static const std::string MatchOnlyCertsWithEKU;
    static const std::string MatchOnlyCertsWithKU;

private:
    std::string m_currentElement;
    std::list<std::string> m_matchKeys;
    std::list<std::string> m_extendedMatchKeys;
    std::list<std::string> m_customExtendedMatchKeys;
    std::list<DistinguishedName*> m_distinguishedNames;
    std::list<TemplateIdentifier*> m_templateIdentifiers;
    bool m_inDistinguishedName = false;
    bool m_inTemplateIdentifier = false;
    bool m_matchOnlyCertsWithEKU = false;
    bool m_matchOnlyCertsWithKU = false;
    DistinguishedName* m_currentDistinguishedName = nullptr;
    TemplateIdentifier* m_currentTemplateIdentifier = nullptr;
    KeyTable m_keyUsageTable;
    KeyTable m_extendedKeyUsageTable;
};

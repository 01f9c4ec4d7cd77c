#pragma once
// Extended-key-usage rules: a comma-separated list of usage names or dotted
// object identifiers. The parse is lenient: empty items and unknown names
// are dropped rather than refused.
#include <list>
#include <string>

class CVerifyExtKeyUsage {
public:
    // 0 when the certificate has every usage the rule names.
    static long Verify(std::string rule, const std::list<std::string>& certificateUsages);
    // 0 when the certificate has at least one usage the rule names.
    static long VerifyMatchOne(std::string rule, const std::list<std::string>& certificateUsages);

    static long parseEKUs(std::string rule, std::list<std::string>& usages);
    // A name not in the table gives an empty identifier and still succeeds.
    static long getEKUObjFromStr(std::string item, std::string& identifier);
    static bool compareEKUs(const std::list<std::string>& required, const std::list<std::string>& certificateUsages);
    static bool compareEKU(const std::string& required, const std::list<std::string>& certificateUsages);

    struct NameToOid {
        const char* name;
        const char* oid;
    };
    static const NameToOid sm_NameToOidTable[11];

private:
    // Steps shared by both forms: argument checks and the parse.
    static long prepare(const std::string& rule, const std::list<std::string>& certificateUsages,
                        std::list<std::string>& required);
};

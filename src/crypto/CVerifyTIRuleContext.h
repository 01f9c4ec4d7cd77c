#pragma once
// One rule of a certificate-template filter: alternative values and a
// condition, tested against the certificate's Template Name and Template
// Information extensions.
#include <openssl/x509.h>

#include <list>
#include <string>
#include <vector>

#include "foundation/ResultCodes.h"

// The template rules answer with facility 0x108, one above the row of the
// error-name table that names them.
constexpr uint32_t FACILITY_TEMPLATE_RULES = FACILITY_VERIFYTEMPLATEIDENTIFIER + 1;
constexpr long VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER = MakeResultCode(FACILITY_TEMPLATE_RULES, 0x02);
constexpr long VERIFYTEMPLATEIDENTIFIER_ERROR_MEMALLOC_FAILED = MakeResultCode(FACILITY_TEMPLATE_RULES, 0x04);
constexpr long VERIFYTEMPLATEIDENTIFIER_ERROR_NULL_POINTER = MakeResultCode(FACILITY_TEMPLATE_RULES, 0x05);
constexpr long VERIFYTEMPLATEIDENTIFIER_ERROR_NOT_INITIALIZED = MakeResultCode(FACILITY_TEMPLATE_RULES, 0x07);
constexpr long VERIFYTEMPLATEIDENTIFIER_ERROR_FAILED_MATCH = MakeResultCode(FACILITY_TEMPLATE_RULES, 0x0B);
constexpr long VERIFYTEMPLATEIDENTIFIER_ERROR_PARSER_FAIL = MakeResultCode(FACILITY_TEMPLATE_RULES, 0x0C);
constexpr long VERIFYTEMPLATEIDENTIFIER_ERROR_OPERATOR_NOT_FOUND = MakeResultCode(FACILITY_TEMPLATE_RULES, 0x0D);

class CVerifyTIRuleContext {
public:
    CVerifyTIRuleContext(long& result, const std::string& ruleText);
    ~CVerifyTIRuleContext() = default;
    CVerifyTIRuleContext(const CVerifyTIRuleContext&) = delete;
    CVerifyTIRuleContext& operator=(const CVerifyTIRuleContext&) = delete;

    static bool HasConditional(const std::string& token);
    long AddRuleValue(const std::string& value);
    long CheckRule(const X509* certificate);
    // "=": the name or the identifier begins with value; "!": neither does;
    // ">": value occurs in either.
    bool testRule(const X509* certificate, const std::string& value);
    static X509_EXTENSION* getExtensionFromOID(const X509* certificate, short& nid);
    // The extension's content as UTF-16: a BMPString as it stands, the
    // identifier of a SEQUENCE; empty when it cannot be read.
    static std::u16string getDataFromExtension(X509_EXTENSION* extension);

    // The log description of one of the codes above.
    static const char* describe(long code);

    // 0 "=", 1 "!", 2 ">".
    static const std::vector<std::string> sm_sFilterConditions;

private:
    enum Condition { EQUAL = 0, NOT_EQUAL = 1, CONTAINS = 2, NO_CONDITION = 3 };

    long parseRule(const std::string& ruleText);
    static bool registerExtensions();

    std::list<std::string> m_values;
    int m_condition = NO_CONDITION;

    // The two extensions are registered with OpenSSL once per process, by the
    // first construction that manages it; a failure is tried again next time.
    static bool ms_addOBJ;
    static short ms_infoNID;
    static short ms_nameNID;
};

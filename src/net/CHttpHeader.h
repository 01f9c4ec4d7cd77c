#pragma once
// Header fields of one HTTP message (case-insensitive names, arrival order
// kept per name) and the status line plus the checks made on a response.
#include <map>
#include <string>
#include <vector>

std::string MakeLowercase(std::string s);

class CHttpHeader {
public:
    CHttpHeader() = default;
    virtual ~CHttpHeader() = default;

    bool set(const std::string& block);
    void clear();
    bool empty() const;

    size_t getFieldCount(const std::string& name) const;
    std::string getFieldValueUnique(const std::string& name) const;
    std::vector<std::string> getFieldValues(const std::string& name) const;

    bool addField(std::string name, std::string value);
    bool addField(std::string line);
    bool removeField(std::string name);

    // Blanks are the space and the carriage return only.
    static void TrimWhiteSpace(std::string& s);
    // False when the text holds a CR, LF or NUL: in a request header it would
    // end the line early and start one of the sender's choosing.
    static bool IsSafeFieldValue(const std::string& text);

protected:
    // Name and value of one header line, both trimmed and the name lower-cased;
    // false when the line holds no ":" or either part is empty.
    static bool splitLine(std::string line, std::string& name, std::string& value);
    static bool parseFields(const std::string& block, std::multimap<std::string, std::string>& fields);

    std::multimap<std::string, std::string> m_fields;
};

class CHttpHeaderResponse : public CHttpHeader {
public:
    CHttpHeaderResponse() = default;
    ~CHttpHeaderResponse() override = default;

    bool set(const std::string& block);

    static std::string getHttpVersionFromLine(std::string line);
    static std::string getHttpResponseCodeFromLine(std::string line);

    const std::string& getVersion() const { return m_version; }
    const std::string& getResponseCode() const { return m_responseCode; }
    void setResponseCode(std::string code) { m_responseCode = std::move(code); }
    bool isResponseCode(const std::string& pattern) const;

    bool isRedirect() const { return isResponseCode("3xx"); }
    bool isRedirectFound() const { return isResponseCode("302"); }
    bool isNotFound() const { return isResponseCode("404"); }
    bool isOk() const { return isResponseCode("200"); }
    bool isProxyAuthRequest() const;

    std::vector<std::string> getCookies() const { return getFieldValues("Set-cookie"); }
    size_t getCookieCount() const { return getFieldCount("Set-cookie"); }
    std::string getLocation() const { return getFieldValueUnique("Location"); }
    std::string getContentType() const { return getFieldValueUnique("Content-Type"); }
    std::vector<std::string> getProxyAuthStrings() const { return getFieldValues("Proxy-Authenticate"); }
    size_t getGenericFieldCount(const std::string& name) const { return getFieldCount(name); }
    std::string getUniqueGenericFieldValue(const std::string& name) const { return getFieldValueUnique(name); }

    bool isContentTypeText() const;
    bool isContentTypeHTML() const { return contentTypeHas("text/html"); }
    bool isContentTypeXML() const { return contentTypeHas("text/xml"); }
    bool isContentTypePLAINTEXT() const { return contentTypeHas("text/plain"); }
    bool isContentTypePKCS12() const { return contentTypeHas("application/x-pkcs12"); }
    bool hasVeltraneHeader() const;

    std::vector<std::string> getProxyAuthSchemes() const;
    std::string getProxyAuthParams(const std::string& scheme) const;
    std::string getProxyAuthRealm(const std::string& scheme) const;

private:
    bool contentTypeHas(const char* part) const;

    std::string m_version;
    std::string m_responseCode;
};

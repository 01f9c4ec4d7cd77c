/*
 * Couples plain proxy facts (type, host, port, realm, message) with a user name, password and
 * authority that are stored as byte blobs. The public setters take clear text and the getters
 * return it, with setEncrypted and getDecrypted as the private steps between text and blob. The
 * crypto object behind m_crypt is made by a separate call, createCrypto, and hasCrypto tells
 * whether one is present. The remaining methods carry the same settings to and from connect
 * prompts, start parameters and downloader arguments.
 */
#pragma once
// One HTTP proxy between the client and a gateway: where it is, how it
// authenticates, and the user's proxy credentials, held only in protected form.
#include <memory>
#include <string>
#include <vector>

class CDataCrypt;
class CDnldrArgsTlv;
class CStartParameters;
class ConnectPromptInfo;

// The values jump from 1 to 3, so code must not treat them as consecutive indexes. The fixed
// underlying type keeps the enum as wide as an unsigned short.
enum ProxyType : unsigned short {
    PROXY_TYPE_BASIC = 0,
    PROXY_TYPE_NTLM = 1,
    PROXY_TYPE_NONE = 3,
};

class ProxyIfc {
public:
    // One credential in clear; zeroed before its storage goes.
    class UnprotectedCredential : public std::string {
    public:
        UnprotectedCredential() = default;
        // Declaring the copy operations and the destructor suppresses the implicit moves, so even
        // std::move makes a copy here and source and target each wipe their own text. Assigning a
        // credential to a plain std::string creates a copy that wipe never reaches.
        UnprotectedCredential(const UnprotectedCredential& other);
        UnprotectedCredential& operator=(const UnprotectedCredential& other);
        ~UnprotectedCredential();
        void wipe();
    };

    static const std::string ContinueTag;
    static const std::string HostDataTag;
    static const std::string UserTag;
    static const std::string PswdTag;
    static const std::string AuthorityTag;
    static const std::string RealmTag;
    static const std::string UserLabel;
    static const std::string PswdLabel;
    static const std::string AuthorityLabel;
    static const std::string RealmLabel;

    ProxyIfc(ProxyType type, bool agentRequest);
    // Written by hand because the unique_ptr member would otherwise make the class impossible to
    // copy.
    ProxyIfc(const ProxyIfc& other);
    ProxyIfc& operator=(const ProxyIfc& other);
    // Must be defined where CDataCrypt is a complete type, since destroying m_crypt deletes one
    // and this header only forward-declares it.
    virtual ~ProxyIfc();

    void createCrypto();
    bool hasCrypto() const { return m_crypt != nullptr; }

    long setProxyUser(const std::string& user);
    long setProxyPswd(const std::string& pswd);
    long setProxyAuthority(const std::string& authority);
    UnprotectedCredential getProxyUser() const;
    UnprotectedCredential getProxyPswd() const;
    UnprotectedCredential getProxyAuthority() const;
    UnprotectedCredential getProxyQualifiedUser() const;

    // Protected blobs (length: the vector's size); null without protection.
    const unsigned char* getEncryptedProxyUser() { return encryptedOrEmpty(m_enUser); }
    const unsigned char* getEncryptedProxyPswd() { return encryptedOrEmpty(m_enPswd); }
    const unsigned char* getEncryptedProxyAuthority() { return encryptedOrEmpty(m_enAuthority); }
    const std::vector<unsigned char>& getEncryptedProxyUserBlob() const { return m_enUser; }
    const std::vector<unsigned char>& getEncryptedProxyPswdBlob() const { return m_enPswd; }
    const std::vector<unsigned char>& getEncryptedProxyAuthorityBlob() const { return m_enAuthority; }
    // Static, so it works on a bare blob without a ProxyIfc and cannot use m_crypt. The text comes
    // back in out and the return value is the status.
    static long getUnencryptedProxyString(unsigned length, const unsigned char* blob, std::string& out);

    void setProxyMessage(const std::string& message);
    const std::string& getProxyMessage() const { return m_message; }
    std::string getProxyHostData() const;
    ProxyType getProxyType() const { return m_type; }
    void setProxyType(ProxyType type) { m_type = type; }
    bool isAgentRequest() const { return m_agentRequest; }

    // The const methods here fill the prompt from this object; transferFromConnectPromptInfo goes
    // the other way and may change both sides.
    void setConnectPromptInfo(ConnectPromptInfo& info) const;
    void configureBasicProxy(ConnectPromptInfo& info) const;
    void configureNtlmProxy(ConnectPromptInfo& info) const;
    void transferFromConnectPromptInfo(ConnectPromptInfo& info);

    long transferFromStartParams(const CStartParameters& params);
    long transferToDnldrArgsTlv(CDnldrArgsTlv& args) const;

    // Written directly by the holders that learn them.
    std::string m_host;
    std::string m_port;
    std::string m_realm;

private:
    long setEncrypted(const std::string& text, std::vector<unsigned char>& blob);
    long getDecrypted(const std::vector<unsigned char>& blob, UnprotectedCredential& out) const;
    // Returns the credential itself and so has no status to give; code that must act on a failure
    // needs getDecrypted.
    UnprotectedCredential decryptedOrEmpty(const std::vector<unsigned char>& blob, const char* what) const;
    const unsigned char* encryptedOrEmpty(std::vector<unsigned char>& blob);

    ProxyType m_type;
    bool m_agentRequest;
    std::string m_message;
    std::vector<unsigned char> m_enUser;
    std::vector<unsigned char> m_enPswd;
    std::vector<unsigned char> m_enAuthority;
    // Null until crypto exists, which is what hasCrypto tests. The ownership is exclusive, so two
    // ProxyIfc objects cannot share one instance.
    std::unique_ptr<CDataCrypt> m_crypt;
};

#pragma once
// One host entry of a client profile: the name shown to users, the address
// contacted, the tunnel group, protocol and IKE settings, backup and
// load-balancing servers, certificate pins, automatic-enrollment data and the
// connect-on-demand domain lists.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/HostEntry.h"
#include "config/IHostData.h"

class HostProfile : public IHostData {
public:
    // Every text empty but the certificate policy ("Auto") and the primary
    // protocol ("SSL"); flags false, lists empty.
    explicit HostProfile(bool hostInProfile);
    HostProfile(const HostProfile& other);
    HostProfile(HostProfile&& other) noexcept = default;
    HostProfile& operator=(HostProfile&& other) noexcept = default;
    HostProfile& operator=(const HostProfile& other);
    // Takes only what the interface reads; lists and enrollment data stay empty.
    explicit HostProfile(const IHostData& other);
    ~HostProfile() override = default;

    void setHostName(const std::string& name) override { m_hostName = name; }
    std::string getHostName() const override { return m_hostName; }
    void setHostAddress(const std::string& address) override { m_hostAddress.assign(address); }
    // The host name when no address is set.
    std::string getHostAddress() const override;
    // Only "Auto", "None" or "Manual"; anything else is logged and stored as "Auto".
    void setCertificatePolicy(const std::string& policy) override;
    void setCertificatePolicy(CertAuthMode mode);
    std::string getCertificatePolicy() const override;
    // Stored as given: the profile reader validates first.
    void setPrimaryProtocol(const std::string& protocol) override;
    void setPrimaryProtocol(ConnectProtocolType protocol);
    std::string getPrimaryProtocol() const override;
    void setStandardAuthOnly(bool standardOnly) override { m_standardAuthOnly = standardOnly; }
    bool getStandardAuthOnly() const override { return m_standardAuthOnly; }
    // Key-exchange numbers 1 to 7; others are not kept.
    void setAdditionalKeyExchange(unsigned index, bool enabled) override;
    bool getAdditionalKeyExchange(unsigned index) const override;
    void setAuthMethodDuringIKENegotiation(const std::string& method) override
    {
        setRareText(&Rare::ikeAuthMethod, method);
    }
    void setAuthMethodDuringIKENegotiation(USER_AUTH_METHOD method);
    std::string getAuthMethodDuringIKENegotiation() const override { return rare().ikeAuthMethod; }
    void setIKEIdentity(const std::string& identity) override { setRareText(&Rare::ikeIdentity, identity); }
    std::string getIKEIdentity() const override { return rare().ikeIdentity; }
    void setCertAuthHash(const std::string& hash) override { setRareText(&Rare::certAuthHash, hash); }
    std::string getCertAuthHash() const override { return rare().certAuthHash; }
    bool getHostInProfile() const override { return m_hostInProfile; }
    // The same texts without a copy, for indexing many entries.
    const std::string& getHostNameRef() const { return m_hostName; }
    std::string_view getHostAddressRef() const
    {
        return m_hostAddress.empty() ? std::string_view(m_hostName) : m_hostAddress.view();
    }
    void setHostInProfile(bool inProfile) override { m_hostInProfile = inProfile; }

    std::string getUserGroup() const { return m_userGroup; }
    std::string getAutomaticSCEPHost() const { return rare().automaticSCEPHost; }
    std::string getCAURL() const { return std::string(m_caURL.view()); }
    std::string getCAThumbprint() const { return m_caThumbprint; }
    bool getPromptForChallengePW() const { return m_promptForChallengePW; }
    bool isConnectOnDemandEnabled() const { return m_connectOnDemand; }
    bool isActiveOnImportEnabled() const { return m_activateOnImport; }
    bool isHostInProfile() const { return m_hostInProfile; }
    const std::list<std::string>* getAlwaysConnectDomainList() const { return &rare().alwaysConnectDomains; }
    const std::list<std::string>* getNeverConnectDomainList() const { return &rare().neverConnectDomains; }
    const std::list<std::string>* getConnectIfNeededDomainList() const { return &rare().connectIfNeededDomains; }
    // Built on each call from one compact store: most readers are rare, and
    // a profile holds many entries.
    std::list<std::string> getBackupServerList() const { return listed(Element::BackupServerList); }
    std::list<std::string> getLoadBalancingServerList() const { return listed(Element::LoadBalancingServerList); }
    std::list<std::string> getCertificatePinList() const { return listed(Element::CertificatePinList); }

    // The elements a host entry takes text from; Other keeps its name aside.
    enum class Element : uint8_t {
        None,
        HostName,
        HostAddress,
        UserGroup,
        BackupServerList,
        LoadBalancingServerList,
        CertificatePinList,
        CertificatePolicy,
        ConnectOnDemand,
        ActivateOnImport,
        AlwaysConnectDomainList,
        NeverConnectDomainList,
        ConnectIfNeededDomainList,
        AutomaticSCEPHost,
        CAURL,
        PrimaryProtocol,
        StandardAuthenticationOnly,
        AdditionalKeyExchange,
        AuthMethodDuringIKENegotiation,
        IKEIdentity,
        Other,
    };

    // The profile reader names the element whose text or attributes come next,
    // then hands over the element's text (trimmed, never empty) or attributes.
    void setActiveElement(const std::string& name) { setActiveElement(elementOf(name), name); }
    // For a reader that classified the name once: name is kept only for Other.
    void setActiveElement(Element element, const std::string& name);
    static Element elementOf(const std::string& name);
    std::string getActiveElement() const;
    void setActiveElementValue(const std::string& value);
    void setAttribute(const std::string& name, const std::string& value);

    // Appends views of one list's entries (BackupServerList,
    // LoadBalancingServerList or CertificatePinList), valid while the entry
    // stays unchanged, without copying them.
    void appendListed(Element list, std::vector<std::string_view>& to) const;

    // A multi-line summary for logs.
    std::string GetDescription() const;

    static const std::string CertPolicyAuto;
    static const std::string CertPolicyNone;
    static const std::string CertPolicyManual;
    static const std::string ProtocolSSL;
    static const std::string ProtocolIPsec;
    static const std::string AuthMethodIKE_RSA;
    static const std::string AuthMethodIKE_ECDSA;
    static const std::string AuthMethodEAP_MD5;
    static const std::string AuthMethodEAP_MSCHAPv2;
    static const std::string AuthMethodEAP_GTC;

private:
    enum class CertPolicy : uint8_t { Auto, None, Manual };
    // Any other text lives in the rare block.
    enum class Protocol : uint8_t { SSL, IPsec, Other };

    // A text kept inside the entry up to a typical address or URL length, so
    // reading a profile allocates no block for each such text of each entry.
    class InlineText {
    public:
        InlineText() = default;
        InlineText(const InlineText& other) { assign(other.view()); }
        InlineText(InlineText&& other) noexcept;
        InlineText& operator=(const InlineText& other);
        InlineText& operator=(InlineText&& other) noexcept;
        ~InlineText() { release(); }

        void assign(std::string_view text);
        std::string_view view() const { return {m_size <= kInline ? m_inline : m_heap, m_size}; }
        bool empty() const { return m_size == 0; }

    private:
        static constexpr size_t kInline = 40;
        void release();
        void steal(InlineText& other) noexcept;

        size_t m_size = 0;
        union {
            char m_inline[kInline];
            char* m_heap;
        };
    };

    // What few entries set: a profile holds many entries, so they stay small
    // and these are allocated on the first write.
    struct Rare {
        std::string otherElement;
        std::string otherProtocol;
        std::string automaticSCEPHost;
        std::string ikeAuthMethod;
        std::string ikeIdentity;
        std::string certAuthHash;
        std::list<std::string> alwaysConnectDomains;
        std::list<std::string> neverConnectDomains;
        std::list<std::string> connectIfNeededDomains;
    };
    // All empty when nothing was written.
    const Rare& rare() const;
    Rare& rareForWrite();
    // An empty text leaves an absent block absent.
    void setRareText(std::string Rare::*field, const std::string& value);

    void setAdditionalKeyExchanges(const std::string& value);
    void addListed(Element list, std::string_view text);
    std::list<std::string> listed(Element list) const;

    std::string m_hostName;
    InlineText m_hostAddress;
    std::string m_userGroup;
    InlineText m_caURL;
    std::string m_caThumbprint;
    // The backup, load-balancing and pin lists in one block rather than a
    // node and a text per entry: each entry is its list's Element code, its
    // length (4 bytes, host order) and its text, in document order.
    std::string m_listed;
    std::unique_ptr<Rare> m_rare;
    // Kept as a code, so reading an entry copies no element names.
    Element m_activeElement = Element::None;
    CertPolicy m_certificatePolicy = CertPolicy::Auto;
    Protocol m_primaryProtocol = Protocol::SSL;
    bool m_promptForChallengePW = false;
    bool m_connectOnDemand = false;
    bool m_activateOnImport = false;
    bool m_standardAuthOnly = false;
    bool m_hostInProfile;
    // Entry 0 is never used.
    bool m_additionalKeyExchange[8] = {};
};

// Host entries in document order, in blocks of a fixed capacity: appending
// never moves an entry, so pointers to entries stay valid while the store
// lives (moving the store included), and a profile's entries take a few
// blocks rather than one each.
class HostProfileStore {
public:
    HostProfile& emplaceBack(bool hostInProfile);
    size_t size() const { return m_size; }
    template <class Visit>
    void forEach(Visit visit)
    {
        for (auto& block : m_blocks)
            for (HostProfile& host : block)
                visit(host);
    }

private:
    // Blocks stay well below the size that malloc takes from fresh pages.
    static constexpr size_t kBlockEntries = 64;
    std::vector<std::vector<HostProfile>> m_blocks;
    size_t m_size = 0;
};

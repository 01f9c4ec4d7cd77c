#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <hvx/foundation/LibraryExport.h>

enum STATE : uint32_t;
enum ProtocolVersion : uint32_t;
enum ProtocolCipher : uint32_t;
enum COMPR_ALGORITHM : uint32_t;

// One tunnel of the session as the statistics show it: whether it is the
// active one, and its state, protocol, cipher and compression texts under
// their labels.
class HVX_EXPORT ProtocolInfo {
public:
    static const std::string State;
    static const std::string Protocol;
    static const std::string Cipher;
    static const std::string Compression;
    static const std::string EmptyString;

    ProtocolInfo(STATE state, ProtocolVersion version, ProtocolCipher cipher, COMPR_ALGORITHM compression,
                 bool active);
    explicit ProtocolInfo(const ProtocolInfo* other);

    std::map<std::string, std::string>& getProtocolMap() { return m_protocolMap; }
    const std::map<std::string, std::string>& getProtocolMap() const { return m_protocolMap; }
    // The value under label, or EmptyString when there is none.
    const std::string& getProtocolValue(const std::string& label) const;
    bool isActive() const { return m_active; }
    // The four labels, ending with a null entry.
    static const char* const* getProtocolInfoStringTable();

private:
    bool m_active;
    std::map<std::string, std::string> m_protocolMap;
};

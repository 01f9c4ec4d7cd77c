#pragma once
// Texts of the tunnel protocol, protocol version, cipher suite and
// compression codes that the agent reports in its state messages.
#include <cstdint>
#include <string>

enum ConnectProtocolType : uint32_t {
    PROTOCOL_TYPE_UNKNOWN = 0,
    PROTOCOL_TYPE_SSL = 1,
    PROTOCOL_TYPE_IPSEC = 2,
};

enum ProtocolVersion : uint32_t {
    PROTOCOL_VERSION_UNKNOWN = 0,
    PROTOCOL_VERSION_TLS_1_0 = 1,
    PROTOCOL_VERSION_SSL = 2,
    PROTOCOL_VERSION_DTLS_1_0 = 3,
    PROTOCOL_VERSION_IKEV2_IPSEC = 4,
    PROTOCOL_VERSION_IKEV2_IPSEC_NATT = 5,
    PROTOCOL_VERSION_TLS_1_1 = 6,
    PROTOCOL_VERSION_TLS_1_2 = 7,
    PROTOCOL_VERSION_DTLS_1_2 = 8,
    PROTOCOL_VERSION_TLS_1_3 = 9,
};

// Cipher suites 1 to 66 as the agent numbers them (names in the translator).
enum ProtocolCipher : uint32_t {
    PROTOCOL_CIPHER_UNKNOWN = 0,
    PROTOCOL_CIPHER_FIRST = 1,
    PROTOCOL_CIPHER_LAST = 66,
};

enum COMPR_ALGORITHM : uint32_t {
    COMPR_NONE = 0,
    COMPR_DEFLATE = 1,
    COMPR_LZS = 2,
};

class CProtocolTranslator {
public:
    static std::string ProtocolVersionToString(ConnectProtocolType protocol);
    static std::string ProtocolVersionToString(ProtocolVersion version);
    static std::string CompressionToString(COMPR_ALGORITHM algorithm);
    static std::string ProtocolCipherToString(ProtocolCipher cipher);
};

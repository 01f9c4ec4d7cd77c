/*
 * Holds one IPv4 or IPv6 address as bytes in network order and converts it from and to text, raw
 * bytes and socket structures. The family flag decides how many bytes count, 4 or 16, and nearly
 * every method branches on it. The text form is a cache: text setters store what they were given,
 * byte setters drop it, and getIPAddrStr builds it again when asked. Code that changes the bytes
 * must therefore drop the text or go through a setter. The prefix length is separate state, which
 * byte setters leave alone. Masks are addresses too, and getPrefixLength reads the bytes as a
 * mask.
 */
#include "net/CIPAddr.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/CAppLog.h"
#include "foundation/HashCombine.h"
#include "net/CIPv6Util.h"
#include "net/TextNumber.h"

const char* const CIPAddr::sm_pNullAddrStr = "0.0.0.0";
const in6_addr CIPAddr::sm_zeroAddr = {};

namespace {

// Ample: the longest text built here is eight groups of four digits and seven colons, 39
// characters.
constexpr unsigned int kMaxAddrText = 256;

// SOCKETSUPPORT_ERROR_STRING_TO_ADDRESS (the socket layer sits above this library).
constexpr long kStringToAddressFailed = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0B);

std::string UpperCased(const char* text)
{
    // Text must not be null. Upper case matches the %X digits that updateAddressString writes.
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

in6_addr ToIn6(const unsigned char* bytes)
{
    in6_addr a;
    std::memcpy(a.s6_addr, bytes, 16);
    return a;
}

unsigned int LeadingOnes(unsigned char byte)
{
    unsigned int n = 0;
    // bit is an unsigned char, so shifting 1 right gives 0 and ends the loop for 0xFF with 8. For
    // 0xE0 the result is 3.
    for (unsigned char bit = 0x80; bit != 0 && (byte & bit) != 0; bit >>= 1)
        ++n;
    return n;
}

// The classic locale's white space, which a formatted read skips.
bool IsStreamSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What `stream >> unsigned` makes of the text at next, as the standard
// library's classic locale reads it: white space skipped, an optional sign
// (a minus wraps), decimal digits, the largest value with a failure on
// overflow, 0 with a failure when no digit comes. Sets eof when the read
// met the end.
void ReadStreamUnsigned(const char*& next, const char* end, unsigned& value, bool& fail, bool& eof)
{
    while (next != end && IsStreamSpace(*next))
        ++next;
    if (next == end) {
        // value is not written on this path, so the caller has to initialise it.
        fail = eof = true;
        return;
    }
    const bool negative = *next == '-';
    if (*next == '+' || *next == '-')
        ++next;
    unsigned long long magnitude = 0;
    bool digits = false;
    bool overflow = false;
    for (; next != end && *next >= '0' && *next <= '9'; ++next) {
        digits = true;
        // After an overflow the digits are still consumed, so next ends behind the number.
        // Checking after each digit keeps magnitude far below the 64-bit limit.
        if (!overflow) {
            magnitude = magnitude * 10 + static_cast<unsigned>(*next - '0');
            overflow = magnitude > std::numeric_limits<unsigned>::max();
        }
    }
    eof = next == end;
    if (!digits) {
        value = 0;
        fail = true;
    } else if (overflow) {
        value = std::numeric_limits<unsigned>::max();
        fail = true;
    } else {
        // "-1" becomes 4294967295 here, which the caller's limit of 255 then refuses.
        value = negative ? 0u - static_cast<unsigned>(magnitude) : static_cast<unsigned>(magnitude);
    }
}

} // namespace

CIPAddr::CIPAddr()
{
    setDefaultValues();
}

CIPAddr::CIPAddr(long& result, const char* text)
{
    // Defaults come first because setIPAddress reads m_prefixLength when the text has no slash.
    setDefaultValues();
    if (text == nullptr) {
        result = IPADDR_ERROR_BAD_PARAMETER;
        return;
    }
    result = setIPAddress(text);
}

CIPAddr::CIPAddr(long& result, const void* bytes, unsigned int length)
{
    setDefaultValues();
    if (bytes == nullptr || length == 0) {
        result = IPADDR_ERROR_BAD_PARAMETER;
        return;
    }
    result = setIPAddress(bytes, length);
    if (result != 0)
        HVX_LOG_RC('W', "CIPAddr::setIPAddress", result, nullptr);
}

CIPAddr::CIPAddr(long& result, const sockaddr& address)
{
    setDefaultValues();
    result = setIPAddress(address);
    if (result != 0)
        HVX_LOG_RC('W', "CIPAddr::setIPAddress", result, nullptr);
}

CIPAddr::CIPAddr(const CIPAddr& other)
    : m_bIPv6(other.m_bIPv6),
      m_prefixLength(other.m_prefixLength),
      m_addrStr(other.m_addrStr),
      m_hasAddrStr(other.m_hasAddrStr)
{
    std::memcpy(m_addr, other.m_addr, sizeof(m_addr));
}

CIPAddr& CIPAddr::operator=(const CIPAddr& other)
{
    // Also avoids memcpy on a region that overlaps itself, which is undefined.
    if (this == &other)
        return *this;
    m_bIPv6 = other.m_bIPv6;
    m_prefixLength = other.m_prefixLength;
    std::memcpy(m_addr, other.m_addr, sizeof(m_addr));
    m_addrStr = other.m_addrStr;
    m_hasAddrStr = other.m_hasAddrStr;
    return *this;
}

CIPAddr::~CIPAddr()
{
    freeAddressString();
}

void CIPAddr::setDefaultValues()
{
    m_bIPv6 = false;
    // 128 means the whole address. IPv4 objects carry it too, but their comparison and hash ignore
    // it.
    m_prefixLength = 128;
    m_addrStr.clear();
    m_hasAddrStr = false;
    std::memset(m_addr, 0, sizeof(m_addr));
}

void CIPAddr::clearIPAddress()
{
    freeAddressString();
    setDefaultValues();
}

void CIPAddr::freeAddressString()
{
    dropText();
}

// Forgets the text but keeps bytes, family and prefix, unlike clearIPAddress. It is const because
// the text is only a cache.
void CIPAddr::dropText() const
{
    m_addrStr.clear();
    m_hasAddrStr = false;
}

long CIPAddr::setIPAddress(const char* text)
{
    long rc = 0;
    if (text == nullptr || *text == '\0') {
        rc = IPADDR_ERROR_BAD_PARAMETER;
    } else if (IsIPv6Address(text)) {
        const std::string upper = UpperCased(text);
        std::string address = upper;
        // Without a slash the present prefix stays: an object set from "2001:DB8::/64" and then
        // from "FE80::1" still has 64. Call clearIPAddress first to get 128.
        unsigned int prefix = m_prefixLength;
        const size_t slash = upper.find('/');
        if (slash != std::string::npos) {
            address = upper.substr(0, slash);
            const int length = AtoiText(upper.c_str() + slash + 1);
            if (length < 0 || length > 128)
                rc = IPADDR_ERROR_INVALID_IP_ADDRESS;
            // A negative length wraps to a huge value here, but rc is already set and nothing is
            // stored.
            prefix = static_cast<unsigned int>(length);
        }
        in6_addr bytes;
        // Only the part before the slash is passed on, as inet_pton accepts no prefix.
        // "2001:DB8::/64" becomes "2001:DB8::" and 64.
        if (rc == 0 && inet_pton(AF_INET6, address.c_str(), &bytes) != 1) {
            // The socket layer's conversion code: text that passed the coarse
            // check but is no IPv6 address.
            rc = kStringToAddressFailed;
            HVX_LOG_RC('E', "::inet_pton", rc, "failed to convert '%s' to IPv6 address", address.c_str());
            HVX_LOG_ERROR("CSocketSupport::stringToAddress", rc);
        }
        if (rc == 0) {
            m_bIPv6 = true;
            m_prefixLength = prefix;
            std::memcpy(m_addr, bytes.s6_addr, 16);
            // The text is kept as given, in upper case, with its "::" and any "/64".
            // updateIPv6Address later looks for that slash.
            m_addrStr = upper;
            m_hasAddrStr = true;
        }
    } else if (IsIPv4Address(text)) {
        // inet_aton reads the dotted form as inet_addr does (octal parts
        // included) but tells a failure apart from 255.255.255.255, so text
        // such as "1.2.3.4:443" is refused instead of becoming all ones.
        const std::string upper = UpperCased(text);
        in_addr bytes;
        if (inet_aton(upper.c_str(), &bytes) == 0) {
            rc = IPADDR_ERROR_INVALID_IP_ADDRESS;
            HVX_LOG_RC('E', "::inet_aton", rc, "failed to convert '%s' to IPv4 address", upper.c_str());
        } else {
            m_bIPv6 = false;
            std::memcpy(m_addr, &bytes.s_addr, 4);
            m_addrStr = upper;
            m_hasAddrStr = true;
        }
    } else {
        rc = IPADDR_ERROR_INVALID_IP_ADDRESS;
    }
    if (rc != 0)
        clearIPAddress();
    return rc;
}

long CIPAddr::setIPAddress(const void* bytes, unsigned int length)
{
    if (bytes == nullptr || length == 0) {
        clearIPAddress();
        return IPADDR_ERROR_BAD_PARAMETER;
    }
    if (length != 4 && length != 16) {
        clearIPAddress();
        return IPADDR_ERROR_INVALID_IP_ADDRESS;
    }
    dropText();
    m_bIPv6 = length == 16;
    // With length 4 the bytes behind the first four keep their old content, so IPv4 code must not
    // read them.
    std::memcpy(m_addr, bytes, length);
    return 0;
}

long CIPAddr::setIPAddress(const sockaddr& address)
{
    if (address.sa_family == AF_INET6) {
        // The caller must supply storage as large as its family needs, since the cast reads a full
        // sockaddr_in6.
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        dropText();
        m_bIPv6 = true;
        std::memcpy(m_addr, in6.sin6_addr.s6_addr, 16);
        return 0;
    }
    if (address.sa_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
        dropText();
        m_bIPv6 = false;
        std::memcpy(m_addr, &in4.sin_addr.s_addr, 4);
        return 0;
    }
    // Unlike the text and byte setters, an unknown family leaves the object unchanged.
    return IPADDR_ERROR_BAD_PARAMETER;
}

// The pointer leads into the cached string and is valid until the address changes or the object
// goes. The first call may write the cache despite const, so threads sharing an object need a lock
// even to read its text.
const char* CIPAddr::getIPAddrStr() const
{
    if (!m_hasAddrStr) {
        const long rc = updateAddressString();
        if (rc != 0) {
            HVX_LOG_RC('W', "CIPAddr::updateAddressString", rc, nullptr);
            return sm_pNullAddrStr;
        }
    }
    return m_addrStr.c_str();
}

long CIPAddr::updateAddressString() const
{
    char text[kMaxAddrText];
    int n;
    if (m_bIPv6) {
        // Each group joins two bytes, high byte first: 0x20 and 0x01 give 0x2001. The text is
        // neither shortened nor given a prefix, so ::1 reads "0:0:0:0:0:0:0:1".
        unsigned int g[8];
        for (int i = 0; i < 8; ++i)
            g[i] = (static_cast<unsigned int>(m_addr[2 * i]) << 8) | m_addr[2 * i + 1];
        n = std::snprintf(text, sizeof(text), "%X:%X:%X:%X:%X:%X:%X:%X", g[0], g[1], g[2], g[3], g[4], g[5], g[6],
                          g[7]);
    } else {
        n = std::snprintf(text, sizeof(text), "%d.%d.%d.%d", m_addr[0], m_addr[1], m_addr[2], m_addr[3]);
    }
    // snprintf returns the length it needed, so a value at or above the buffer size means the text
    // was cut.
    if (n < 0 || static_cast<unsigned int>(n) >= kMaxAddrText)
        return IPADDR_ERROR_CANNOT_CONVERT_ADDR_TO_STRING;
    m_addrStr.assign(text, static_cast<size_t>(n));
    m_hasAddrStr = true;
    return 0;
}

bool CIPAddr::isZero() const
{
    if (m_bIPv6)
        return std::memcmp(m_addr, sm_zeroAddr.s6_addr, 16) == 0;
    return m_addr[0] == 0 && m_addr[1] == 0 && m_addr[2] == 0 && m_addr[3] == 0;
}

bool CIPAddr::isOnes() const
{
    const unsigned int n = m_bIPv6 ? 16 : 4;
    for (unsigned int i = 0; i < n; ++i)
        if (m_addr[i] != 0xFF)
            return false;
    return true;
}

int CIPAddr::getSocketStorageAddr(sockaddr_storage& storage) const
{
    // Zeroing also clears the fields not set below, such as the IPv6 scope and flow label.
    std::memset(&storage, 0, sizeof(storage));
    if (m_bIPv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        // The port is fixed at the HTTPS port in both branches; a caller that needs another must
        // overwrite it afterwards.
        in6.sin6_port = htons(443);
        std::memcpy(in6.sin6_addr.s6_addr, m_addr, 16);
        return static_cast<int>(sizeof(sockaddr_in6));
    }
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(443);
    std::memcpy(&in4.sin_addr.s_addr, m_addr, 4);
    return static_cast<int>(sizeof(sockaddr_in));
}

uint64_t CIPAddr::GetHashCode() const
{
    uint64_t seed = 0;
    const unsigned int words = m_bIPv6 ? 4 : 1;
    for (unsigned int i = 0; i < words; ++i) {
        uint32_t word;
        std::memcpy(&word, m_addr + 4 * i, 4);
        seed = HashCombineStep(seed, word);
    }
    // The prefix is hashed for IPv6 only, because operator== compares it there and ignores it for
    // IPv4. Equal addresses must hash alike, so change the two together.
    if (m_bIPv6)
        seed = HashCombineStep(seed, m_prefixLength);
    return seed;
}

bool CIPAddr::IsIPv4Address(const char* text)
{
    if (text == nullptr || *text == '\0')
        return false;
    const char* colon = std::strchr(text, ':');
    const size_t length = std::strlen(text);
    const size_t head = colon != nullptr ? static_cast<size_t>(colon - text) : length;
    if (head < 1 || head > 15)
        return false;
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return false;

    // Read as a stream reads it (building none: a first stream sets up the
    // standard library's locale, pages a login has no other use for): each
    // pass extracts a number and the character after it. "1.2.3." passes
    // (the fourth extraction meets the end and reads 0).
    const char* next = text;
    const char* const end = text + length;
    bool fail = false;
    bool eof = false;
    int passes = 0;
    char separator = 0;
    for (int i = 0; i < 4; ++i) {
        // Refuses short text. In "1.2" the second number meets the end and separator still holds
        // the earlier dot, so the check below lets it by and this one returns false on the third
        // pass.
        if (fail || eof)
            return false;
        unsigned int value = 0;
        ReadStreamUnsigned(next, end, value, fail, eof);
        ++passes;
        if (!(fail && !eof)) {
            if (value > 255)
                return false;
            // At the end of the text there is no character left to take.
            if (!eof)
                separator = *next++;
        }
        if (i < 3 && separator != '.')
            break;
    }
    return passes == 4 && (colon != nullptr || eof);
}

bool CIPAddr::IsIPv6Address(const char* text)
{
    if (text == nullptr || *text == '\0')
        return false;
    if (text[0] != ':' && !std::isxdigit(static_cast<unsigned char>(text[0])))
        return false;

    unsigned int groupDigits = 0;
    unsigned int colonRun = 0;
    unsigned int colons = 0;
    unsigned int slashes = 0;
    unsigned int doubleColons = 0;
    size_t count = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        ++count;
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++groupDigits;
            colonRun = 0;
        } else if (c == ':') {
            ++colons;
            ++colonRun;
            groupDigits = 0;
            // Tested for exactly 2, so one run is counted once.
            if (colonRun == 2)
                ++doubleColons;
        } else if (c == '/') {
            ++slashes;
            groupDigits = 0;
            colonRun = 0;
        } else {
            return false;
        }
        // The digits after the slash are held only to this four-digit limit here; setIPAddress
        // checks the range 0 to 128.
        if (groupDigits > 4 || colonRun > 2 || slashes > 1)
            return false;
        // The longest address has 39 characters, and "/128" brings it to 43; these two limits
        // refuse anything beyond.
        if (slashes == 0 && count >= 40)
            return false;
        if (slashes == 1 && count >= 44)
            return false;
    }
    if (colons < 2)
        return false;
    // A run of 1 left at the end means a lone closing colon, as in "1:2:". "FE80::" ends with a
    // run of 2 and passes.
    if (colonRun == 1)
        return false;
    if (doubleColons > 1)
        return false;
    // Eight full groups need seven colons, so "1:2:3" fails, while "FE80::1" passes because "::"
    // stands for the missing groups.
    return doubleColons == 1 ? colons <= 7 : colons == 7;
}

bool CIPAddr::operator==(const CIPAddr& other) const
{
    if (m_bIPv6 != other.m_bIPv6)
        return false;
    if (!m_bIPv6)
        return std::memcmp(m_addr, other.m_addr, 4) == 0;
    // Two IPv6 addresses with the same bytes but different prefixes are unequal.
    return std::memcmp(m_addr, other.m_addr, 16) == 0 && m_prefixLength == other.m_prefixLength;
}

bool CIPAddr::operator==(unsigned int value) const
{
    if (value == 0)
        return isZero();
    if (m_bIPv6)
        return false;
    uint32_t stored;
    std::memcpy(&stored, m_addr, 4);
    return stored == value;
}

bool CIPAddr::operator<(const CIPAddr& other) const
{
    // IPv4 sorts before IPv6. Within a family, network order makes the byte comparison a numeric
    // one. The prefix is ignored, so an ordered set treats equal bytes with different prefixes as
    // one entry, although operator== tells them apart.
    if (m_bIPv6 != other.m_bIPv6)
        return !m_bIPv6;
    return std::memcmp(m_addr, other.m_addr, m_bIPv6 ? 16 : 4) < 0;
}

bool CIPAddr::operator>(const CIPAddr& other) const
{
    return other < *this;
}

// Changes this object, although it looks like a plain "and": after a & mask, a itself is masked. A
// mask of the other family changes nothing and reports nothing.
CIPAddr& CIPAddr::operator&(const CIPAddr& mask)
{
    if (&mask == this || mask.m_bIPv6 != m_bIPv6)
        return *this;
    if (m_bIPv6) {
        const in6_addr masked = CIPv6Util::IPv6AndAddress(ToIn6(m_addr), ToIn6(mask.m_addr));
        std::memcpy(m_addr, masked.s6_addr, 16);
    } else {
        for (int i = 0; i < 4; ++i)
            m_addr[i] &= mask.m_addr[i];
    }
    dropText();
    return *this;
}

CIPAddr& CIPAddr::operator&=(const CIPAddr& mask)
{
    return *this & mask;
}

uint32_t CIPAddr::ConvertPrefixLengthToIPv4Mask(unsigned int length)
{
    if (length == 0)
        return 0;
    if (length >= 32)
        return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - length));
}

in6_addr CIPAddr::ConvertPrefixLengthToIPv6Mask(unsigned int length)
{
    in6_addr mask = {};
    for (unsigned int i = 0; i < 16; ++i) {
        // For length 20, bytes 0 and 1 are 0xFF and byte 2 gets 0xFF shifted by 8 - 4, which is
        // 0xF0. Lengths of 128 and more give all ones.
        if (length >= 8 * (i + 1))
            mask.s6_addr[i] = 0xFF;
        else if (length > 8 * i)
            mask.s6_addr[i] = static_cast<unsigned char>(0xFF << (8 - (length - 8 * i)));
    }
    return mask;
}

unsigned int CIPAddr::ConvertIPv4MaskToPrefixLength(uint32_t mask)
{
    const uint32_t host = ntohl(mask);
    unsigned int n = 0;
    for (uint32_t bit = 0x80000000u; bit != 0 && (host & bit) != 0; bit >>= 1)
        ++n;
    return n;
}

unsigned int CIPAddr::ConvertIPv6MaskToPrefixLength(const in6_addr& mask)
{
    unsigned int n = 0;
    // Adds the leading ones of each byte without stopping at a gap, so the mask must be
    // contiguous: FF FF F0 and zeros give 8 + 8 + 4 = 20.
    for (unsigned char byte : mask.s6_addr)
        n += LeadingOnes(byte);
    return n;
}

// Reads this address itself as a mask and counts its ones. It does not return m_prefixLength, the
// number set by "/64" in text.
unsigned int CIPAddr::getPrefixLength() const
{
    if (m_bIPv6)
        return ConvertIPv6MaskToPrefixLength(ToIn6(m_addr));
    uint32_t mask;
    std::memcpy(&mask, m_addr, 4);
    return ConvertIPv4MaskToPrefixLength(mask);
}

in6_addr CIPAddr::getIPv6PrefixMask() const
{
    return ConvertPrefixLengthToIPv6Mask(m_prefixLength);
}

long CIPAddr::getIPv6PrefixMask(CIPAddr& out) const
{
    const in6_addr mask = getIPv6PrefixMask();
    // out turns into an IPv6 address but keeps its own prefix length.
    return out.setIPAddress(mask.s6_addr, 16);
}

bool CIPAddr::IsMulticastAddress() const
{
    if (m_bIPv6)
        return m_addr[0] == 0xFF;
    // The upper four bits 1110 cover 224 to 239.
    return (m_addr[0] & 0xF0) == 0xE0;
}

bool CIPAddr::IsLinkLocalAddress() const
{
    // Ten bits are fixed, so FE80 to FEBF match.
    if (m_bIPv6)
        return m_addr[0] == 0xFE && (m_addr[1] & 0xC0) == 0x80;
    return m_addr[0] == 169 && m_addr[1] == 254;
}

bool CIPAddr::IsLoopbackAddress() const
{
    if (!m_bIPv6)
        return m_addr[0] == 127;
    // With a shorter prefix the value names a subnet, so "::1/64" is not loopback.
    if (m_prefixLength != 128)
        return false;
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // FE80::1 counts as loopback as well, so one address can be both loopback and link-local.
    static const unsigned char linkLocalOne[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(m_addr, loopback, 16) == 0 || std::memcmp(m_addr, linkLocalOne, 16) == 0;
}

bool CIPAddr::IsIPv6SiteLocalAddress() const
{
    // The mask leaves FEC0 to FEFF, the half of the range that the link-local test does not take.
    return m_bIPv6 && m_addr[0] == 0xFE && (m_addr[1] & 0xC0) == 0xC0;
}

bool CIPAddr::IsIPv6UniqueLocalAddress() const
{
    return m_bIPv6 && (m_addr[0] & 0xFE) == 0xFC;
}

bool CIPAddr::IsIPv6GlobalAddress() const
{
    const unsigned int firstDigit = m_addr[0] >> 4;
    // A first digit of 0 excludes ::1 and the zero address; F excludes the local and multicast
    // ranges.
    return m_bIPv6 && firstDigit >= 1 && firstDigit <= 0xE;
}

bool CIPAddr::Is6in4IsatapAddress(CIPAddr& embeddedIPv4) const
{
    embeddedIPv4.clearIPAddress();
    if (!m_bIPv6)
        return false;
    // The interface part starts with 0000:5EFE or 0200:5EFE and ends in the IPv4 address:
    // FE80::5EFE:C0A8:101 holds 192.168.1.1.
    const bool isatap = (m_addr[8] == 0x00 || m_addr[8] == 0x02) && m_addr[9] == 0x00 && m_addr[10] == 0x5E &&
                        m_addr[11] == 0xFE;
    if (!isatap)
        return false;
    embeddedIPv4.setIPAddress(m_addr + 12, 4);
    return true;
}

bool CIPAddr::Is6in4TunnelingAddress() const
{
    if (!m_bIPv6)
        return false;
    CIPAddr embedded;
    if (Is6in4IsatapAddress(embedded))
        return true;
    // 2001:0::/32 is the Teredo range.
    if (m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0 && m_addr[3] == 0)
        return true;
    // A 6to4 address has the IPv4 address behind 2002. It counts here only if the last four bytes
    // repeat it, as in 2002:C000:201::C000:201.
    return m_addr[0] == 0x20 && m_addr[1] == 0x02 && std::memcmp(m_addr + 2, m_addr + 12, 4) == 0;
}

bool CIPAddr::HasSameScope(const CIPAddr& other) const
{
    return m_bIPv6 == other.m_bIPv6 && IsIPv6UniqueLocalAddress() == other.IsIPv6UniqueLocalAddress() &&
           IsIPv6SiteLocalAddress() == other.IsIPv6SiteLocalAddress() &&
           IsIPv6GlobalAddress() == other.IsIPv6GlobalAddress() &&
           IsLinkLocalAddress() == other.IsLinkLocalAddress() &&
           IsMulticastAddress() == other.IsMulticastAddress() && IsLoopbackAddress() == other.IsLoopbackAddress();
}

bool CIPAddr::IsKameMangledAddress() const
{
    // KAME network stacks put the interface index in bytes 2 and 3 of link-local and multicast
    // addresses, which are otherwise zero for link-local ones.
    return m_bIPv6 && (IsLinkLocalAddress() || IsMulticastAddress()) && (m_addr[2] != 0 || m_addr[3] != 0);
}

long CIPAddr::FixKameMangledAddress()
{
    if (!IsKameMangledAddress())
        return 0;
    in6_addr fixed = ToIn6(m_addr);
    fixed.s6_addr[2] = 0;
    fixed.s6_addr[3] = 0;
    const long rc = updateIPv6Address(fixed);
    if (rc != 0)
        HVX_LOG_RC('W', "CIPAddr::updateIPv6Address", rc, nullptr);
    return rc;
}

long CIPAddr::MakeKameMangledAddress(unsigned char index)
{
    // Other addresses stay as they are and still return 0, so the result does not tell whether an
    // index was stored.
    if (!m_bIPv6 || !(IsLinkLocalAddress() || IsMulticastAddress()))
        return 0;
    in6_addr mangled = ToIn6(m_addr);
    mangled.s6_addr[2] = 0;
    // The index is one byte, so the upper half of the group stays zero: index 4 turns FE80::1 into
    // FE80:4::1.
    mangled.s6_addr[3] = index;
    const long rc = updateIPv6Address(mangled);
    if (rc != 0)
        HVX_LOG_RC('W', "CIPAddr::updateIPv6Address", rc, nullptr);
    return rc;
}

long CIPAddr::updateIPv6Address(const in6_addr& bytes)
{
    if (!m_bIPv6)
        return IPADDR_ERROR_UNEXPECTED;
    long rc = 0;
    CIPAddr generated(rc, bytes.s6_addr, 16);
    if (rc != 0) {
        HVX_LOG_RC('E', "CIPAddr::setIPAddress", rc, nullptr);
        return rc;
    }
    std::string text = generated.getIPAddrStr();
    // Read before the address changes, because it shows whether the old text carried a prefix. An
    // explicit "/128" is seen only here, as the number alone equals the default.
    const std::string current = getIPAddrStr();
    if (current.find('/') != std::string::npos || m_prefixLength < 128) {
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        text += "/" + std::to_string(m_prefixLength);
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
    // Going through text sets bytes, prefix and cached string together. If it fails, setIPAddress
    // has cleared the address.
    rc = setIPAddress(text.c_str());
    if (rc != 0)
        HVX_LOG_RC('E', "CIPAddr::setIPAddress", rc, nullptr);
    return rc;
}

long CIPAddr::ExtractMacAddress(std::string& mac) const
{
    mac.clear();
    // An interface part made from a MAC address has FF FE inserted in its middle, at bytes 11 and
    // 12.
    if (!m_bIPv6 || m_addr[11] != 0xFF || m_addr[12] != 0xFE)
        return IPADDR_ERROR_UNEXPECTED;
    char text[18];
    // The inserted bytes are skipped and the universal/local bit is flipped back:
    // 0211:22FF:FE33:4455 gives 00:11:22:33:44:55. That is 17 characters and the NUL, hence the
    // buffer of 18.
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", m_addr[8] ^ 0x02, m_addr[9], m_addr[10],
                  m_addr[13], m_addr[14], m_addr[15]);
    mac = text;
    return 0;
}

long CIPAddr::SanitizeInterfaceAddress(const CIPAddr& mask)
{
    if (mask.m_bIPv6 != m_bIPv6)
        return IPADDR_ERROR_BAD_PARAMETER;
    const unsigned int width = familyBits();
    const unsigned int n = mask.getPrefixLength();
    // A full-length mask leaves no host bits to examine.
    if (n >= width)
        return 0;

    auto bitAt = [this](unsigned int i) { return (m_addr[i / 8] >> (7 - i % 8)) & 1; };
    // Only a host part of all zeros or all ones is replaced; the first bit that differs ends the
    // method with the address unchanged.
    const int first = bitAt(n);
    for (unsigned int i = n + 1; i < width; ++i)
        if (bitAt(i) != first)
            return 0;

    unsigned char bytes[16];
    std::memcpy(bytes, m_addr, sizeof(bytes));
    for (unsigned int i = n; i < width; ++i)
        bytes[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
    bytes[width / 8 - 1] |= 1;
    const long rc = setIPAddress(bytes, width / 8);
    if (rc != 0)
        HVX_LOG_RC('E', "CIPAddr::setIPAddress", rc, nullptr);
    return rc;
}

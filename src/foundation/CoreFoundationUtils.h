#pragma once
#include <sys/socket.h>

#include <list>
#include <string>
#include <vector>

#include "foundation/auto_cfref.h"
#include "platform/CoreFoundation.h"

// CFTypeRef is a plain pointer, which argument-dependent lookup cannot follow
// to CFRetain and CFRelease.
template <>
struct auto_cfref_traits<CFTypeRef> {
    static void retain(CFTypeRef ref) { CFRetain(ref); }
    static void release(CFTypeRef ref) { CFRelease(ref); }
};

// Conversions between CoreFoundation values and the system's own types, and
// a few services built on them. Results are GLOBAL codes; references handed
// out through a plain reference parameter are the caller's to release.
class CoreFoundationUtils {
public:
    // out is emptied first; a null string gives 0 and an empty text. A string
    // that does not offer its characters directly is copied through a buffer
    // of bufferSize bytes (NUL included): one that does not fit gives
    // GLOBAL_ERROR_UNEXPECTED.
    static long CFStringToSTDString(CFStringRef string, std::string& out, unsigned bufferSize);
    // The same with a 1024-byte buffer; empty on any failure.
    static std::string CFStringToSTDString(CFStringRef string);
    // "Error occurred. Domain: <domain> Code: 0x<hex> Description: <text>"; empty for null.
    static std::string CFErrorToString(CFErrorRef error);
    static long CFNumberToUnsignedInt(CFNumberRef number, unsigned& out);
    static long CFNumberToUnsignedLong(CFNumberRef number, unsigned long& out);
    static long CFDataToVector(CFDataRef data, std::vector<unsigned char>& out);
    // At most sizeof(sockaddr_storage) bytes, copied to the start of out.
    static long CFDataToSockaddr(CFDataRef data, sockaddr_storage& out);
    // Exactly 4 bytes: a descriptor in host order.
    static long CFDataToSocket(CFDataRef data, int& out);

    static long ConvertCFTypeToNativeType(CFStringRef string, std::string& out);
    static long ConvertCFTypeToNativeType(CFNumberRef number, unsigned& out);
    static long ConvertCFTypeToNativeType(CFNumberRef number, unsigned long& out);
    static long ConvertCFTypeToNativeType(CFDataRef data, std::vector<unsigned char>& out);
    static long ConvertCFTypeToNativeType(CFDataRef data, sockaddr_storage& out);
    static long ConvertCFTypeToNativeType(CFDataRef data, int& out);

    static long STDStringToCFString(const std::string& text, CFStringRef& out);
    static long UnsignedIntToCFNumber(unsigned value, CFNumberRef& out);
    static long UnsignedLongToCFNumber(unsigned long value, CFNumberRef& out);
    static long VectorToCFData(const std::vector<unsigned char>& bytes, CFDataRef& out);
    static long SockaddrToCFData(const sockaddr& address, CFDataRef& out);
    static long SocketToCFData(int socket, CFDataRef& out);

    static long ConvertNativeTypeToCFType(const std::string& text, CFStringRef& out);
    static long ConvertNativeTypeToCFType(unsigned value, CFNumberRef& out);
    static long ConvertNativeTypeToCFType(unsigned long value, CFNumberRef& out);
    static long ConvertNativeTypeToCFType(const std::vector<unsigned char>& bytes, CFDataRef& out);
    static long ConvertNativeTypeToCFType(const sockaddr& address, CFDataRef& out);
    static long ConvertNativeTypeToCFType(int socket, CFDataRef& out);

    // The local time now plus offsetSeconds, in format (null: "MM-dd-yy HH:mm:ss:SSS").
    static long GetCurrentTime(auto_cfref<CFStringRef>& out, CFStringRef format, int offsetSeconds);
    // Compares two stamps of the default format, the first with the second.
    static long CompareTimeStamps(CFStringRef first, CFStringRef second, CFComparisonResult& result);

    // The current locale as "language-country" in lower case (fr-ca), or the
    // language alone when the locale names no country.
    static long GetLangCode(std::string& out);
    static long GetPreferredLanguage(auto_cfref<CFStringRef>& out);

    // A new array of one string per item, in order (the holder keeps what was
    // filled when a string cannot be made).
    static long CFArrayCreateWithSTDStringList(const std::list<std::string>& items,
                                               auto_cfref<CFMutableArrayRef>& out);
    // "ipsec://user:password@server": outputs that the field does not carry
    // are left untouched.
    static long ParseIPCUConfigurationServerAddressField(CFStringRef field, std::string& server, std::string& user,
                                                         std::string& password);

    static long FileExistsAtPath(const std::string& path, bool& exists);
    // The property-list file's root dictionary, retained for the caller.
    static long ParseFileToDict(const std::string& path, CFDictionaryRef& out);
    // Writes dictionary as an XML property list, replacing the file as a whole.
    static long WriteDictionaryToFile(const std::string& path, CFDictionaryRef dictionary);
};

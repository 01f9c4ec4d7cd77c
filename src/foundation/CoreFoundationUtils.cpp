#include "foundation/CoreFoundationUtils.h"

#include <string.h>

#include <cstdio>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

namespace {

constexpr unsigned kDefaultBufferSize = 1024;

CFStringRef DefaultTimeFormat() { return CFSTR("MM-dd-yy HH:mm:ss:SSS"); }

// A file URL of path; logs and gives GLOBAL_ERROR_UNEXPECTED when it cannot be made.
long MakeFileUrl(const std::string& path, auto_cfref<CFURLRef>& url)
{
    auto_cfref<CFStringRef> text(CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8));
    if (text.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CFStringCreateWithCString returned NULL.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    url.adopt(CFURLCreateWithFileSystemPath(nullptr, text, kCFURLPOSIXPathStyle, false));
    if (url.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CFURLCreateWithFileSystemPath returned NULL.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

long MakeData(const void* bytes, size_t length, CFDataRef& out)
{
    out = CFDataCreate(nullptr, static_cast<const UInt8*>(bytes), static_cast<CFIndex>(length));
    if (out == nullptr) {
        HVX_LOG_DEBUG('E', "Failed to create CFData");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

long MakeNumber(CFNumberType type, const void* value, CFNumberRef& out)
{
    out = CFNumberCreate(nullptr, type, value);
    if (out == nullptr) {
        HVX_LOG_DEBUG('E', "Failed to create CFNumber");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

// Reads number as type into value; logs as the conversions name their failures.
long ReadNumber(CFNumberRef number, CFNumberType type, void* value)
{
    if (number == nullptr) {
        HVX_LOG_DEBUG('E', "CFNumberRef is NULL");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    if (!CFNumberGetValue(number, type, value)) {
        HVX_LOG_DEBUG('E', "CFNumberGetValue failed");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

// Copies a block of at most maxLength bytes (exactly maxLength when exact) to out.
long CopyData(CFDataRef data, void* out, size_t maxLength, bool exact)
{
    if (data == nullptr) {
        HVX_LOG_DEBUG('E', "CFDataRef is NULL");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    const auto length = static_cast<size_t>(CFDataGetLength(data));
    if (length > maxLength || (exact && length != maxLength)) {
        HVX_LOG_DEBUG('E', "Data is not of the appropriate size");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    if (length > 0)
        memcpy(out, CFDataGetBytePtr(data), length);
    return GLOBAL_SUCCESS;
}

// A date formatter of format, without locale or styles.
CFDateFormatterRef CreateFormatter(CFStringRef format)
{
    CFDateFormatterRef formatter =
        CFDateFormatterCreate(nullptr, nullptr, kCFDateFormatterNoStyle, kCFDateFormatterNoStyle);
    if (formatter != nullptr)
        CFDateFormatterSetFormat(formatter, format);
    return formatter;
}

} // namespace

long CoreFoundationUtils::CFStringToSTDString(CFStringRef string, std::string& out, unsigned bufferSize)
{
    out.clear();
    if (string == nullptr)
        return GLOBAL_SUCCESS;
    if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
        out = direct;
        return GLOBAL_SUCCESS;
    }
    std::vector<char> buffer(bufferSize == 0 ? 1 : bufferSize);
    if (bufferSize == 0 ||
        !CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(bufferSize), kCFStringEncodingUTF8)) {
        HVX_LOG_DEBUG('E', "CFStringGetCString failed");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    out = buffer.data();
    return GLOBAL_SUCCESS;
}

std::string CoreFoundationUtils::CFStringToSTDString(CFStringRef string)
{
    std::string out;
    CFStringToSTDString(string, out, kDefaultBufferSize);
    return out;
}

std::string CoreFoundationUtils::CFErrorToString(CFErrorRef error)
{
    if (error == nullptr)
        return std::string();
    auto_cfref<CFStringRef> description(CFErrorCopyDescription(error));
    char code[32];
    snprintf(code, sizeof(code), "%lx", static_cast<unsigned long>(CFErrorGetCode(error)));
    return "Error occurred. Domain: " + CFStringToSTDString(CFErrorGetDomain(error)) + " Code: 0x" + code + " " +
           "Description: " + CFStringToSTDString(description);
}

long CoreFoundationUtils::CFNumberToUnsignedInt(CFNumberRef number, unsigned& out)
{
    out = 0;
    int32_t value = 0;
    const long rc = ReadNumber(number, kCFNumberSInt32Type, &value);
    if (rc == GLOBAL_SUCCESS)
        out = static_cast<unsigned>(value);
    return rc;
}

long CoreFoundationUtils::CFNumberToUnsignedLong(CFNumberRef number, unsigned long& out)
{
    out = 0;
    int64_t value = 0;
    const long rc = ReadNumber(number, kCFNumberSInt64Type, &value);
    if (rc == GLOBAL_SUCCESS)
        out = static_cast<unsigned long>(value);
    return rc;
}

long CoreFoundationUtils::CFDataToVector(CFDataRef data, std::vector<unsigned char>& out)
{
    if (data == nullptr) {
        HVX_LOG_DEBUG('E', "CFDataRef is NULL");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    const UInt8* bytes = CFDataGetBytePtr(data);
    out.assign(bytes, bytes + CFDataGetLength(data));
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::CFDataToSockaddr(CFDataRef data, sockaddr_storage& out)
{
    return CopyData(data, &out, sizeof(out), false);
}

long CoreFoundationUtils::CFDataToSocket(CFDataRef data, int& out) { return CopyData(data, &out, sizeof(out), true); }

long CoreFoundationUtils::ConvertCFTypeToNativeType(CFStringRef string, std::string& out)
{
    return CFStringToSTDString(string, out, kDefaultBufferSize);
}
long CoreFoundationUtils::ConvertCFTypeToNativeType(CFNumberRef number, unsigned& out)
{
    return CFNumberToUnsignedInt(number, out);
}
long CoreFoundationUtils::ConvertCFTypeToNativeType(CFNumberRef number, unsigned long& out)
{
    return CFNumberToUnsignedLong(number, out);
}
long CoreFoundationUtils::ConvertCFTypeToNativeType(CFDataRef data, std::vector<unsigned char>& out)
{
    return CFDataToVector(data, out);
}
long CoreFoundationUtils::ConvertCFTypeToNativeType(CFDataRef data, sockaddr_storage& out)
{
    return CFDataToSockaddr(data, out);
}
long CoreFoundationUtils::ConvertCFTypeToNativeType(CFDataRef data, int& out) { return CFDataToSocket(data, out); }

long CoreFoundationUtils::STDStringToCFString(const std::string& text, CFStringRef& out)
{
    out = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s"), text.c_str());
    if (out == nullptr) {
        HVX_LOG_DEBUG('E', "Failed to create CFString");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::UnsignedIntToCFNumber(unsigned value, CFNumberRef& out)
{
    const auto stored = static_cast<int32_t>(value);
    return MakeNumber(kCFNumberSInt32Type, &stored, out);
}

long CoreFoundationUtils::UnsignedLongToCFNumber(unsigned long value, CFNumberRef& out)
{
    const auto stored = static_cast<int64_t>(value);
    return MakeNumber(kCFNumberSInt64Type, &stored, out);
}

long CoreFoundationUtils::VectorToCFData(const std::vector<unsigned char>& bytes, CFDataRef& out)
{
    if (bytes.empty()) {
        HVX_LOG_DEBUG('E', "Data is empty");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    return MakeData(bytes.data(), bytes.size(), out);
}

long CoreFoundationUtils::SockaddrToCFData(const sockaddr& address, CFDataRef& out)
{
    return MakeData(&address, sizeof(address), out);
}

long CoreFoundationUtils::SocketToCFData(int socket, CFDataRef& out) { return MakeData(&socket, sizeof(socket), out); }

long CoreFoundationUtils::ConvertNativeTypeToCFType(const std::string& text, CFStringRef& out)
{
    return STDStringToCFString(text, out);
}
long CoreFoundationUtils::ConvertNativeTypeToCFType(unsigned value, CFNumberRef& out)
{
    return UnsignedIntToCFNumber(value, out);
}
long CoreFoundationUtils::ConvertNativeTypeToCFType(unsigned long value, CFNumberRef& out)
{
    return UnsignedLongToCFNumber(value, out);
}
long CoreFoundationUtils::ConvertNativeTypeToCFType(const std::vector<unsigned char>& bytes, CFDataRef& out)
{
    return VectorToCFData(bytes, out);
}
long CoreFoundationUtils::ConvertNativeTypeToCFType(const sockaddr& address, CFDataRef& out)
{
    return SockaddrToCFData(address, out);
}
long CoreFoundationUtils::ConvertNativeTypeToCFType(int socket, CFDataRef& out) { return SocketToCFData(socket, out); }

long CoreFoundationUtils::GetCurrentTime(auto_cfref<CFStringRef>& out, CFStringRef format, int offsetSeconds)
{
    auto_cfref<CFDateFormatterRef> formatter(CreateFormatter(format != nullptr ? format : DefaultTimeFormat()));
    if (formatter.get() == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    CFStringRef text =
        CFDateFormatterCreateStringWithAbsoluteTime(nullptr, formatter, CFAbsoluteTimeGetCurrent() + offsetSeconds);
    if (text == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    out.adopt(text);
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::CompareTimeStamps(CFStringRef first, CFStringRef second, CFComparisonResult& result)
{
    auto_cfref<CFDateFormatterRef> formatter(CreateFormatter(DefaultTimeFormat()));
    if (formatter.get() == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    auto_cfref<CFDateRef> firstDate(CFDateFormatterCreateDateFromString(nullptr, formatter, first, nullptr));
    auto_cfref<CFDateRef> secondDate(CFDateFormatterCreateDateFromString(nullptr, formatter, second, nullptr));
    if (firstDate.get() == nullptr || secondDate.get() == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    result = CFDateCompare(firstDate, secondDate, nullptr);
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::GetLangCode(std::string& out)
{
    out.clear();
    auto_cfref<CFLocaleRef> locale(CFLocaleCopyCurrent());
    if (locale.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CFLocaleCopyCurrent returned NULL");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    auto language = static_cast<CFStringRef>(CFLocaleGetValue(locale, kCFLocaleLanguageCode));
    if (language == nullptr) {
        HVX_LOG_DEBUG('E', "CFLocaleGetValue(kCFLocaleLanguageCode) returned NULL");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    auto country = static_cast<CFStringRef>(CFLocaleGetValue(locale, kCFLocaleCountryCode));
    if (country == nullptr) {
        HVX_LOG_DEBUG('E', "CFLocaleGetValue(kCFLocaleCountryCode) returned NULL");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    const std::string languageCode = CFStringToSTDString(language);
    const std::string countryCode = CFStringToSTDString(country);
    if (languageCode.empty()) {
        HVX_LOG_DEBUG('E', "Could not get the locale information");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    out = CStringUtils::toLower(countryCode.empty() ? languageCode : languageCode + "-" + countryCode);
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::GetPreferredLanguage(auto_cfref<CFStringRef>& out)
{
    auto_cfref<CFArrayRef> languages(CFLocaleCopyPreferredLanguages());
    if (languages.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CFLocaleCopyPreferredLanguages() returned NULL");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    if (CFArrayGetCount(languages) == 0) {
        HVX_LOG_DEBUG('E', "PreferredLanguages array is empty");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    auto first = static_cast<CFStringRef>(CFArrayGetValueAtIndex(languages, 0));
    if (first == nullptr) {
        HVX_LOG_DEBUG('E', "CFArrayGetValueAtIndex returned NULL");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    out.adopt(CFStringCreateCopy(nullptr, first));
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::CFArrayCreateWithSTDStringList(const std::list<std::string>& items,
                                                         auto_cfref<CFMutableArrayRef>& out)
{
    if (items.empty())
        return GLOBAL_ERROR_BAD_PARAMETER;
    out.adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    if (out.get() == nullptr)
        return GLOBAL_ERROR_MEMALLOC_FAILED;
    for (const auto& item : items) {
        auto_cfref<CFStringRef> value(CFStringCreateWithCString(nullptr, item.c_str(), kCFStringEncodingUTF8));
        if (value.get() == nullptr)
            return GLOBAL_ERROR_MEMALLOC_FAILED;
        CFArrayAppendValue(out, value);
    }
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::ParseIPCUConfigurationServerAddressField(CFStringRef field, std::string& server,
                                                                   std::string& user, std::string& password)
{
    static const std::string scheme = "ipsec://";
    std::string text = CFStringToSTDString(field);
    long rc = GLOBAL_SUCCESS;
    const size_t start = text.find(scheme);
    if (start == std::string::npos) {
        HVX_LOG_DEBUG('E', "Server address field has no %s", scheme.c_str());
        rc = GLOBAL_ERROR_UNEXPECTED;
    } else {
        const std::string rest = text.substr(start + scheme.size());
        const size_t at = rest.find('@');
        if (at == std::string::npos) {
            server = rest;
        } else {
            server = rest.substr(at + 1);
            const std::string credentials = rest.substr(0, at);
            const size_t colon = credentials.find(':');
            user = credentials.substr(0, colon);
            if (colon != std::string::npos)
                password = credentials.substr(colon + 1);
        }
    }
    // The field carries a password: wipe the working copy.
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    return rc;
}

long CoreFoundationUtils::FileExistsAtPath(const std::string& path, bool& exists)
{
    exists = false;
    if (path.empty())
        return GLOBAL_ERROR_BAD_PARAMETER;
    auto_cfref<CFURLRef> url;
    const long rc = MakeFileUrl(path, url);
    if (rc != GLOBAL_SUCCESS)
        return rc;
    CFErrorRef error = nullptr;
    exists = CFURLResourceIsReachable(url, &error);
    if (error != nullptr) {
        HVX_LOG_DEBUG('I', "CFURLResourceIsReachable error:%s", CFErrorToString(error).c_str());
        CFRelease(error);
    }
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::ParseFileToDict(const std::string& path, CFDictionaryRef& out)
{
    if (path.empty())
        return GLOBAL_ERROR_BAD_PARAMETER;
    auto_cfref<CFURLRef> url;
    long rc = MakeFileUrl(path, url);
    if (rc != GLOBAL_SUCCESS)
        return rc;
    CFDataRef rawData = nullptr;
    SInt32 errorCode = 0;
    if (!CFURLCreateDataAndPropertiesFromResource(nullptr, url, &rawData, nullptr, nullptr, &errorCode)) {
        HVX_LOG_DEBUG('E', "CFURLCreateDataAndPropertiesFromResource returned with error code: %d", errorCode);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    auto_cfref<CFDataRef> data(rawData);
    if (data.get() == nullptr) {
        HVX_LOG_DEBUG('W', "Could not get data from plist file.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    CFStringRef rawError = nullptr;
    auto_cfref<CFTypeRef> plist(CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, &rawError));
    auto_cfref<CFStringRef> errorText(rawError);
    if (errorText.get() != nullptr) {
        HVX_LOG_DEBUG('E', "CFPropertyListCreateFromXMLData returned with error: %s",
                      CFStringToSTDString(errorText).c_str());
        return GLOBAL_ERROR_UNEXPECTED;
    }
    if (plist.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CFPropertyListCreateFromXMLData returned NULL.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        HVX_LOG_DEBUG('E', "Unexpect plist type.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    out = static_cast<CFDictionaryRef>(CFRetain(plist));
    return GLOBAL_SUCCESS;
}

long CoreFoundationUtils::WriteDictionaryToFile(const std::string& path, CFDictionaryRef dictionary)
{
    if (path.empty() || dictionary == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    auto_cfref<CFURLRef> url;
    long rc = MakeFileUrl(path, url);
    if (rc != GLOBAL_SUCCESS)
        return rc;
    auto_cfref<CFDataRef> data(CFPropertyListCreateXMLData(nullptr, dictionary));
    if (data.get() == nullptr) {
        HVX_LOG_DEBUG('E', "CFPropertyListCreateXMLData returned NULL.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    SInt32 errorCode = 0;
    if (!CFURLWriteDataAndPropertiesToResource(url, data, nullptr, &errorCode)) {
        HVX_LOG_DEBUG('E', "CFURLWriteDataAndPropertiesToResource failed with error code: %d", errorCode);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

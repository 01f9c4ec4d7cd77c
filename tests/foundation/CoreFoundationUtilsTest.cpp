/*
 * Checks the conversions between Core Foundation objects and C++ values, and the helpers for time
 * stamps, languages, server fields and property list files. Most tests convert a value, convert it
 * back and compare, then feed bad input and look for both the error code and the message in the
 * captured log. Output variables often start with a marker such as "stale", which shows whether a
 * failing call clears or leaves them. Objects received as plain references are released by the
 * test. Time zone and locale variables are changed for the whole process, so each test sets those
 * it depends on.
 */
#include "foundation/CoreFoundationUtils.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>

#include "LoggedFolderTest.h"

namespace {

class CoreFoundationUtilsTest : public LoggedFolderTest {
protected:
    // A failed conversion shows up here only as an empty text, since there is no result code.
    static std::string Text(CFStringRef string) { return CoreFoundationUtils::CFStringToSTDString(string); }
};

TEST_F(CoreFoundationUtilsTest, StringsBothWays)
{
    CFStringRef made = nullptr;
    // The accented letter takes two bytes in UTF-8, and the %d must come back as it is, not be
    // read as a format.
    ASSERT_EQ(CoreFoundationUtils::STDStringToCFString("caf\xC3\xA9 %d", made), GLOBAL_SUCCESS);
    std::string back = "stale";
    EXPECT_EQ(CoreFoundationUtils::ConvertCFTypeToNativeType(made, back), GLOBAL_SUCCESS);
    EXPECT_EQ(back, "caf\xC3\xA9 %d");
    CFRelease(made);
    // A null string is no error: it succeeds and empties the output.
    EXPECT_EQ(CoreFoundationUtils::CFStringToSTDString(nullptr, back, 16), GLOBAL_SUCCESS);
    EXPECT_EQ(back, "");
    // The byte 0xFF occurs nowhere in valid UTF-8, so no string can be made from it.
    EXPECT_EQ(CoreFoundationUtils::STDStringToCFString("\xFF", made), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("Failed to create CFString"));
}

TEST_F(CoreFoundationUtilsTest, LongStringsNeedTheBufferOnlyWhenNotOfferedDirectly)
{
    const std::string long2000(2000, 'q');
    // An immutable string made from plain ASCII offers its characters directly, so its length does
    // not run into the default buffer size.
    CFStringRef direct = CFStringCreateWithCString(nullptr, long2000.c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(Text(direct), long2000);
    CFRelease(direct);

    // A mutable string offers no direct characters: the 1024-byte buffer is too small.
    CFMutableStringRef copied = CFStringCreateMutable(nullptr, 0);
    CFStringAppendCString(copied, long2000.c_str(), kCFStringEncodingUTF8);
    std::string out = "stale";
    EXPECT_EQ(CoreFoundationUtils::CFStringToSTDString(copied, out, 1024), GLOBAL_ERROR_UNEXPECTED);
    // Failure empties the output instead of leaving the old text or a cut-off part.
    EXPECT_EQ(out, "");
    EXPECT_EQ(Text(copied), "");
    // 2000 characters and the terminating zero: 2001 is the smallest buffer that works.
    EXPECT_EQ(CoreFoundationUtils::CFStringToSTDString(copied, out, 2001), GLOBAL_SUCCESS);
    EXPECT_EQ(out, long2000);
    CFRelease(copied);
}

TEST_F(CoreFoundationUtilsTest, ErrorText)
{
    EXPECT_EQ(CoreFoundationUtils::CFErrorToString(nullptr), "");
    // The same code appears twice in the text below, as hexadecimal 0xfe in the helper's part and
    // as decimal 254 in the framework's description.
    CFErrorRef error = CFErrorCreate(nullptr, CFSTR("NSOSStatusErrorDomain"), 0xfe, nullptr);
    EXPECT_EQ(CoreFoundationUtils::CFErrorToString(error),
              "Error occurred. Domain: NSOSStatusErrorDomain Code: 0xfe Description: The operation couldn't be "
              "completed. (NSOSStatusErrorDomain error 254.)");
    CFRelease(error);
}

TEST_F(CoreFoundationUtilsTest, Numbers)
{
    CFNumberRef number = nullptr;
    unsigned value = 0;
    // Larger than the highest signed 32-bit value, 2147483647, so a conversion through int would
    // not bring it back.
    ASSERT_EQ(CoreFoundationUtils::ConvertNativeTypeToCFType(4000000000u, number), GLOBAL_SUCCESS);
    EXPECT_EQ(CoreFoundationUtils::ConvertCFTypeToNativeType(number, value), GLOBAL_SUCCESS);
    EXPECT_EQ(value, 4000000000u);
    CFRelease(number);

    unsigned long wide = 0;
    // All 64 bits set would read as -1 if taken as signed; the round trip must keep the bits.
    ASSERT_EQ(CoreFoundationUtils::UnsignedLongToCFNumber(0xFFFFFFFFFFFFFFFFul, number), GLOBAL_SUCCESS);
    EXPECT_EQ(CoreFoundationUtils::CFNumberToUnsignedLong(number, wide), GLOBAL_SUCCESS);
    EXPECT_EQ(wide, 0xFFFFFFFFFFFFFFFFul);
    CFRelease(number);

    // A 64-bit value does not fit 32 bits.
    ASSERT_EQ(CoreFoundationUtils::UnsignedLongToCFNumber(1ul << 40, number), GLOBAL_SUCCESS);
    // A marker: the failing call must overwrite it with 0, so no caller goes on with an old
    // number.
    value = 7;
    EXPECT_EQ(CoreFoundationUtils::CFNumberToUnsignedInt(number, value), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(capture->Contains("CFNumberGetValue failed"));
    CFRelease(number);
    EXPECT_EQ(CoreFoundationUtils::CFNumberToUnsignedInt(nullptr, value), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Contains("CFNumberRef is NULL"));
}

TEST_F(CoreFoundationUtilsTest, DataSizesForSocketsAndAddresses)
{
    // An address may be shorter than its storage but not longer: sockaddr_storage has 128 bytes,
    // so 129 is the first size refused. A socket is an int and needs exactly 4 bytes, which is why
    // 3 and 128 pass for one and fail for the other.
    struct Case {
        size_t length;
        long sockaddrResult;
        long socketResult;
    } cases[] = {{3, GLOBAL_SUCCESS, GLOBAL_ERROR_BAD_PARAMETER},
                 {4, GLOBAL_SUCCESS, GLOBAL_SUCCESS},
                 {128, GLOBAL_SUCCESS, GLOBAL_ERROR_BAD_PARAMETER},
                 {129, GLOBAL_ERROR_BAD_PARAMETER, GLOBAL_ERROR_BAD_PARAMETER}};
    for (const auto& c : cases) {
        const std::vector<unsigned char> bytes(c.length, 0x11);
        CFDataRef data = nullptr;
        ASSERT_EQ(CoreFoundationUtils::VectorToCFData(bytes, data), GLOBAL_SUCCESS);
        // Left unset because only the result code matters here; bytes of 0x11 make no useful
        // address.
        sockaddr_storage address;
        int socket = 0;
        EXPECT_EQ(CoreFoundationUtils::CFDataToSockaddr(data, address), c.sockaddrResult) << c.length;
        EXPECT_EQ(CoreFoundationUtils::CFDataToSocket(data, socket), c.socketResult) << c.length;
        std::vector<unsigned char> back;
        EXPECT_EQ(CoreFoundationUtils::CFDataToVector(data, back), GLOBAL_SUCCESS);
        EXPECT_EQ(back, bytes);
        CFRelease(data);
    }
    EXPECT_TRUE(capture->Contains("Data is not of the appropriate size"));
    sockaddr_storage address;
    EXPECT_EQ(CoreFoundationUtils::CFDataToSockaddr(nullptr, address), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Contains("CFDataRef is NULL"));
    CFDataRef data = nullptr;
    // An empty vector is refused, so there is no data object to release afterwards.
    EXPECT_EQ(CoreFoundationUtils::VectorToCFData({}, data), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Contains("Data is empty"));
}

TEST_F(CoreFoundationUtilsTest, SocketsAndAddressesRoundTrip)
{
    CFDataRef data = nullptr;
    // The argument types choose the conversion: a signed int is treated as a socket and becomes 4
    // bytes of data, while the unsigned value in the Numbers test became a CFNumber.
    ASSERT_EQ(CoreFoundationUtils::ConvertNativeTypeToCFType(42, data), GLOBAL_SUCCESS);
    EXPECT_EQ(CFDataGetLength(data), 4);
    int socket = 0;
    EXPECT_EQ(CoreFoundationUtils::ConvertCFTypeToNativeType(data, socket), GLOBAL_SUCCESS);
    EXPECT_EQ(socket, 42);
    CFRelease(data);

    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(29754);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(CoreFoundationUtils::SockaddrToCFData(reinterpret_cast<const sockaddr&>(in), data), GLOBAL_SUCCESS);
    // The size of a sockaddr_in. Read back into the larger sockaddr_storage, it fills only the
    // front, and the rest stays zero from the initialisation.
    EXPECT_EQ(CFDataGetLength(data), 16);
    sockaddr_storage back = {};
    EXPECT_EQ(CoreFoundationUtils::ConvertCFTypeToNativeType(data, back), GLOBAL_SUCCESS);
    // Port and address stay in network byte order all the way, so they are compared without
    // conversion.
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(back).sin_port, htons(29754));
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(back).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    CFRelease(data);
}

TEST_F(CoreFoundationUtilsTest, TimeStamps)
{
    // The year is compared with gmtime_r further down, so local time must be UTC; tzset makes the
    // C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    auto_cfref<CFStringRef> now;
    ASSERT_EQ(CoreFoundationUtils::GetCurrentTime(now, nullptr, 0), GLOBAL_SUCCESS);
    // Without a format the default pattern applies. The time itself is not known in advance, so
    // only the length is checked: 8 + 1 + 12 = 21 characters.
    EXPECT_EQ(Text(now).size(), std::string("MM-dd-yy HH:mm:ss:SSS").size()) << Text(now);
    auto_cfref<CFStringRef> later;
    // The last argument shifts the time by seconds, here one hour ahead, enough to make the order
    // certain.
    ASSERT_EQ(CoreFoundationUtils::GetCurrentTime(later, nullptr, 3600), GLOBAL_SUCCESS);
    CFComparisonResult order = kCFCompareEqualTo;
    ASSERT_EQ(CoreFoundationUtils::CompareTimeStamps(later, now, order), GLOBAL_SUCCESS);
    EXPECT_EQ(order, kCFCompareGreaterThan);

    auto_cfref<CFStringRef> year;
    ASSERT_EQ(CoreFoundationUtils::GetCurrentTime(year, CFSTR("yyyy"), 0), GLOBAL_SUCCESS);
    // tm_year counts from 1900.
    EXPECT_EQ(std::stoi(Text(year)), 1900 + [] { time_t t = time(nullptr); struct tm u; gmtime_r(&t, &u); return u.tm_year; }());

    // One millisecond apart, yet hour, minute, second and millisecond all differ. The later stamp
    // has the smaller minutes, seconds and milliseconds, so the larger fields must decide.
    ASSERT_EQ(CoreFoundationUtils::CompareTimeStamps(CFSTR("05-06-24 10:00:00:000"), CFSTR("05-06-24 09:59:59:999"), order),
              GLOBAL_SUCCESS);
    EXPECT_EQ(order, kCFCompareGreaterThan);
    ASSERT_EQ(CoreFoundationUtils::CompareTimeStamps(CFSTR("05-06-24 09:59:59:999"), CFSTR("05-06-24 10:00:00:000"), order),
              GLOBAL_SUCCESS);
    EXPECT_EQ(order, kCFCompareLessThan);
    // Reset, so that the check after the failing call can tell an untouched result from the one
    // left by the previous comparison.
    order = kCFCompareEqualTo;
    EXPECT_EQ(CoreFoundationUtils::CompareTimeStamps(CFSTR("yesterday"), CFSTR("05-06-24 10:00:00:000"), order),
              GLOBAL_ERROR_MEMALLOC_FAILED);
    EXPECT_EQ(order, kCFCompareEqualTo);
}

TEST_F(CoreFoundationUtilsTest, LanguageCodeFromTheLocaleEnvironment)
{
    // LC_ALL wins over LANG. From fr_CA.UTF-8 the encoding is dropped, the underscore becomes a
    // hyphen and the letters become small: fr-ca. The locale C names no language and fails just
    // like having no locale set.
    struct Case {
        const char* lcAll;
        const char* lang;
        long result;
        const char* code;
    } cases[] = {
        {"fr_CA.UTF-8", "de_DE.UTF-8", GLOBAL_SUCCESS, "fr-ca"},
        {nullptr, "de", GLOBAL_SUCCESS, "de"},
        {nullptr, "en_US.UTF-8", GLOBAL_SUCCESS, "en-us"},
        {nullptr, "C", GLOBAL_ERROR_UNEXPECTED, ""},
        {nullptr, nullptr, GLOBAL_ERROR_UNEXPECTED, ""},
    };
    // By the usual order of precedence this variable ranks between LC_ALL and LANG, so a value
    // from the caller's environment would hide the LANG rows.
    unsetenv("LC_MESSAGES");
    for (const auto& c : cases) {
        // Null means that the variable is removed, which is not the same as setting it to an empty
        // text.
        c.lcAll ? setenv("LC_ALL", c.lcAll, 1) : unsetenv("LC_ALL");
        c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
        std::string code = "stale";
        EXPECT_EQ(CoreFoundationUtils::GetLangCode(code), c.result) << c.code;
        EXPECT_EQ(code, c.code);
    }
    EXPECT_TRUE(capture->Contains("Could not get the locale information"));
}

TEST_F(CoreFoundationUtilsTest, PreferredLanguage)
{
    // A colon-separated list whose first entry is used, ahead of LANG. The region keeps its
    // capitals here, unlike in GetLangCode.
    setenv("LANGUAGE", "pt_BR:pt", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    unsetenv("LC_ALL");
    auto_cfref<CFStringRef> language;
    ASSERT_EQ(CoreFoundationUtils::GetPreferredLanguage(language), GLOBAL_SUCCESS);
    EXPECT_EQ(Text(language), "pt-BR");

    // With the list gone and LANG naming no language, nothing is left to prefer.
    unsetenv("LANGUAGE");
    setenv("LANG", "C", 1);
    EXPECT_EQ(CoreFoundationUtils::GetPreferredLanguage(language), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("PreferredLanguages array is empty"));
    EXPECT_EQ(Text(language), "pt-BR"); // a failure leaves the holder alone
}

TEST_F(CoreFoundationUtilsTest, ArrayFromStringList)
{
    auto_cfref<CFMutableArrayRef> array;
    // An empty list is refused instead of giving an empty array.
    EXPECT_EQ(CoreFoundationUtils::CFArrayCreateWithSTDStringList({}, array), GLOBAL_ERROR_BAD_PARAMETER);
    ASSERT_EQ(CoreFoundationUtils::CFArrayCreateWithSTDStringList({"one", "two", "three"}, array), GLOBAL_SUCCESS);
    ASSERT_EQ(CFArrayGetCount(array), 3);
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, 2))), "three");
    // Text that is not UTF-8 stops the filling; what was made stays.
    EXPECT_EQ(CoreFoundationUtils::CFArrayCreateWithSTDStringList({"ok", "\xFF", "never"}, array),
              GLOBAL_ERROR_MEMALLOC_FAILED);
    // Only "ok" is there: the three entries of the earlier call were replaced, and "never" was not
    // reached.
    EXPECT_EQ(CFArrayGetCount(array), 1);
}

TEST_F(CoreFoundationUtilsTest, ServerAddressField)
{
    // The user ends at the first colon, so alice:s3cr:t gives alice and s3cr:t; the server follows
    // the @ sign. A part that is absent keeps the caller's value, shown by "-". Another scheme is
    // refused and leaves all three alone.
    struct Case {
        const char* field;
        long result;
        const char* server;
        const char* user;
        const char* password;
    } cases[] = {
        {"ipsec://alice:s3cr:t@vpn.example.com", GLOBAL_SUCCESS, "vpn.example.com", "alice", "s3cr:t"},
        {"ipsec://vpn.example.com", GLOBAL_SUCCESS, "vpn.example.com", "-", "-"},
        {"ipsec://bob@vpn.example.com", GLOBAL_SUCCESS, "vpn.example.com", "bob", "-"},
        {"https://vpn.example.com", GLOBAL_ERROR_UNEXPECTED, "-", "-", "-"},
    };
    for (const auto& c : cases) {
        CFStringRef field = CFStringCreateWithCString(nullptr, c.field, kCFStringEncodingUTF8);
        std::string server = "-", user = "-", password = "-";
        EXPECT_EQ(CoreFoundationUtils::ParseIPCUConfigurationServerAddressField(field, server, user, password),
                  c.result)
            << c.field;
        EXPECT_EQ(server, c.server) << c.field;
        EXPECT_EQ(user, c.user) << c.field;
        EXPECT_EQ(password, c.password) << c.field;
        CFRelease(field);
    }
    // Runs after all rows, including the one with a password: none of the calls may have logged
    // it.
    EXPECT_FALSE(capture->Contains("s3cr:t"));
}

TEST_F(CoreFoundationUtilsTest, FileExistsAtPath)
{
    // Starts as true, so the check after the missing file proves that the call wrote false.
    bool exists = true;
    EXPECT_EQ(CoreFoundationUtils::FileExistsAtPath("", exists), GLOBAL_ERROR_BAD_PARAMETER);
    // A missing file is an answer, not a failure: the call succeeds, and the reason goes to the
    // log only. Code 0x2 is ENOENT.
    EXPECT_EQ(CoreFoundationUtils::FileExistsAtPath(folder / "missing", exists), GLOBAL_SUCCESS);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(capture->Contains("CFURLResourceIsReachable error:Error occurred. Domain: NSPOSIXErrorDomain Code: 0x2"));
    WriteTextFile(folder / "present", "");
    EXPECT_EQ(CoreFoundationUtils::FileExistsAtPath(folder / "present", exists), GLOBAL_SUCCESS);
    EXPECT_TRUE(exists);
    EXPECT_EQ(CoreFoundationUtils::FileExistsAtPath("\xFF", exists), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("CFStringCreateWithCString returned NULL."));
}

TEST_F(CoreFoundationUtilsTest, DictionaryFilesRoundTripAndReadPythonsPlists)
{
    // With these callbacks the dictionary retains its entries and compares them by content.
    // CFEqual below needs that, since the parsed copy holds different objects.
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(dictionary, CFSTR("Server"), CFSTR("vpn.example.com"));
    CFDictionarySetValue(dictionary, CFSTR("Enabled"), kCFBooleanTrue);
    const std::string path = folder / "settings.plist";
    ASSERT_EQ(CoreFoundationUtils::WriteDictionaryToFile(path, dictionary), GLOBAL_SUCCESS);
    CFDictionaryRef back = nullptr;
    ASSERT_EQ(CoreFoundationUtils::ParseFileToDict(path, back), GLOBAL_SUCCESS);
    EXPECT_TRUE(CFEqual(back, dictionary));
    // The caller gets the only reference, so the single release that follows frees the dictionary.
    EXPECT_EQ(CFGetRetainCount(back), 1);
    CFRelease(back);

    std::string output;
    // Lets Python write the second file, so reading is also tried on a file that our own writer
    // did not produce. The path becomes sys.argv[1], and the file from the first half is
    // overwritten.
    ASSERT_EQ(RunBounded(HVX_PYTHON3 " -c \"import plistlib,sys; plistlib.dump({'Server': 'py.example.com', 'Port': 443}, "
                         "open(sys.argv[1], 'wb'))\" " + path,
                         output),
              0);
    ASSERT_EQ(CoreFoundationUtils::ParseFileToDict(path, back), GLOBAL_SUCCESS);
    // The value belongs to the dictionary, so only the dictionary is released, and the value must
    // not be used after that.
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFDictionaryGetValue(back, CFSTR("Server")))), "py.example.com");
    CFRelease(back);

    EXPECT_EQ(CoreFoundationUtils::WriteDictionaryToFile("", dictionary), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_EQ(CoreFoundationUtils::WriteDictionaryToFile(path, nullptr), GLOBAL_ERROR_BAD_PARAMETER);
    // The parent folders do not exist, so the write cannot succeed.
    EXPECT_EQ(CoreFoundationUtils::WriteDictionaryToFile(folder / "no/folder/x.plist", dictionary),
              GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("error code: -12"));
    CFRelease(dictionary);
}

TEST_F(CoreFoundationUtilsTest, ParseFileToDictFailures)
{
    CFDictionaryRef out = nullptr;
    EXPECT_EQ(CoreFoundationUtils::ParseFileToDict("", out), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_EQ(CoreFoundationUtils::ParseFileToDict(folder / "missing", out), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("CFURLCreateDataAndPropertiesFromResource returned with error code: -12"));

    // A well-formed property list whose top level is an array: it parses, but it is not the
    // dictionary asked for.
    WriteTextFile(folder / "array.plist", "<plist version=\"1.0\"><array><string>a</string></array></plist>");
    EXPECT_EQ(CoreFoundationUtils::ParseFileToDict(folder / "array.plist", out), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("Unexpect plist type."));

    // The parser's own explanation must reach the log, not just an error code.
    WriteTextFile(folder / "broken.plist", "<plist><dict><key>a</key></dict></plist>");
    EXPECT_EQ(CoreFoundationUtils::ParseFileToDict(folder / "broken.plist", out), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("CFPropertyListCreateFromXMLData returned with error: dictionary key without a value"));

    // Reading an empty file works, so the failure has to come from parsing nothing.
    WriteTextFile(folder / "empty.plist", "");
    EXPECT_EQ(CoreFoundationUtils::ParseFileToDict(folder / "empty.plist", out), GLOBAL_ERROR_UNEXPECTED);
    // After five different failures the output is still null, so a caller has nothing to release.
    EXPECT_EQ(out, nullptr);
}

} // namespace

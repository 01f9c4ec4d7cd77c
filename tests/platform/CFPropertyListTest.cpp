/*
 * Tests the XML property list reader and writer against each other and against Python's plistlib,
 * which serves as an independent check on the format. MakeSample builds the nested dictionary used
 * for writing, and Parse wraps the reader and turns its error object into plain text. The
 * remaining tests feed in hand-written XML, to pin down which documents are refused and with what
 * message, and which loose forms are still accepted. Objects from Create calls are owned by the
 * test and released by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ScopedTempDir.h"
#include "platform/CoreFoundation.h"

namespace {

// Passes the length explicitly, so text with control or zero bytes arrives whole. The caller
// releases the result.
CFDataRef DataOf(const std::string& text)
{
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()), static_cast<CFIndex>(text.size()));
}

// Copies the bytes out by length, so the string stays valid after the data is released; it does
// not take over the caller's reference.
std::string TextOf(CFDataRef data)
{
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
}

// Parses text; on failure returns null and fills why.
CFPropertyListRef Parse(const std::string& text, std::string& why)
{
    CFDataRef data = DataOf(text);
    CFStringRef error = nullptr;
    CFPropertyListRef plist = CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, &error);
    CFRelease(data);
    // The error text has to be copied before the error is released on the next line. Both steps
    // must cope with null, which is what a successful parse leaves.
    why = error != nullptr ? HvxCFStringText(error) : "";
    CFRelease(error);
    return plist;
}

// A dictionary with one of every value type, nested.
CFDictionaryRef MakeSample()
{
    CFMutableDictionaryRef root =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // This is -(2^53 + 1), the first negative integer a double cannot hold. If it passed through a
    // double on the way out or in, it would come back as -9007199254740992.
    const int64_t negative = -9007199254740993LL;
    // 0.1 has no exact binary form, so it survives only if enough digits are written to restore
    // the same double.
    const double real = 0.1;
    const UInt8 bytes[] = {0, 1, 2, 0xFE, 0xFF};
    CFNumberRef integer = CFNumberCreate(nullptr, kCFNumberSInt64Type, &negative);
    CFNumberRef fraction = CFNumberCreate(nullptr, kCFNumberDoubleType, &real);
    CFDataRef data = CFDataCreate(nullptr, bytes, sizeof(bytes));
    // A whole number of seconds, because the date form in the XML has no fractions; this one is
    // 2023-03-08T20:26:40 UTC.
    CFDateRef date = CFDateCreate(nullptr, 700000000.0);
    // Holds the characters XML must escape, a two-byte UTF-8 letter, and "]]>", which may not
    // appear bare in XML text.
    CFStringRef escaped = CFStringCreateWithCString(nullptr, "<a & \"b\"> caf\xC3\xA9 ]]>", kCFStringEncodingUTF8);
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(list, kCFBooleanTrue);
    CFArrayAppendValue(list, kCFBooleanFalse);
    CFArrayAppendValue(list, CFSTR(""));
    CFMutableDictionaryRef inner =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The new array gets its own reference from the dictionary on top of the creator's. No
    // variable holds the array, so the next line fetches it back to drop the creator's reference;
    // the dictionary's keeps it alive.
    CFDictionarySetValue(inner, CFSTR("empty array"), CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
    CFRelease(CFDictionaryGetValue(inner, CFSTR("empty array")));
    CFArrayAppendValue(list, inner);

    // The keys are deliberately not added in sorted order, so the order in the output cannot come
    // from insertion.
    CFDictionarySetValue(root, CFSTR("integer"), integer);
    CFDictionarySetValue(root, CFSTR("real"), fraction);
    CFDictionarySetValue(root, CFSTR("data"), data);
    CFDictionarySetValue(root, CFSTR("date"), date);
    CFDictionarySetValue(root, CFSTR("text & <key>"), escaped);
    CFDictionarySetValue(root, CFSTR("list"), list);
    // The containers have retained these objects, so dropping the creator's references leaves them
    // owned by root and list. The caller then frees the whole tree by releasing root alone.
    for (CFTypeRef object : {CFTypeRef(integer), CFTypeRef(fraction), CFTypeRef(data), CFTypeRef(date),
                             CFTypeRef(escaped), CFTypeRef(list), CFTypeRef(inner)})
        CFRelease(object);
    return root;
}

TEST(CFPropertyList, WrittenListReadsBackEqual)
{
    CFDictionaryRef sample = MakeSample();
    CFDataRef xml = CFPropertyListCreateXMLData(nullptr, sample);
    ASSERT_NE(xml, nullptr);
    const std::string text = TextOf(xml);
    EXPECT_NE(text.find("<!DOCTYPE plist"), std::string::npos);
    // The opening is compared byte for byte, tabs and line breaks included. The first key is
    // "data" although "integer" was inserted first, because the writer sorts its keys.
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                   "<plist version=\"1.0\">\n<dict>\n\t<key>data</key>";
    EXPECT_EQ(text.substr(0, prolog.size()), prolog) << text;
    EXPECT_NE(text.find("<string>&lt;a &amp; &quot;b&quot;&gt; caf\xC3\xA9 ]]&gt;</string>"), std::string::npos) << text;

    std::string why;
    CFPropertyListRef back = Parse(text, why);
    ASSERT_NE(back, nullptr) << why;
    // CFEqual compares the trees by content, so the value types, the nesting and the exact numbers
    // all have to survive the trip.
    EXPECT_TRUE(CFEqual(back, sample)) << text;

    // Writing is independent of insertion order: keys come out sorted.
    CFDataRef again = CFPropertyListCreateXMLData(nullptr, back);
    // Writing the parsed copy must give the same bytes as writing the original, so a read and
    // write cycle changes nothing in the document.
    EXPECT_EQ(TextOf(again), text);
    CFRelease(again);
    CFRelease(back);
    CFRelease(xml);
    CFRelease(sample);
}

TEST(CFPropertyList, ReadsWhatPythonPlistlibWrites)
{
    ScopedTempDir folder;
    const std::string path = folder / "made.plist";
    std::string output;
    const std::string script =
        "import plistlib, datetime, sys\n"
        "value = {'Name': 'Halvex \\u00e9', 'Count': 42, 'Big': -2**62, 'Ratio': 2.5, 'On': True, 'Off': False,\n"
        "         'Blob': bytes(range(256)), 'When': datetime.datetime(2024, 1, 2, 3, 4, 5),\n"
        "         'Items': ['a', 1, {'deep': [True]}], 'Empty': {}, 'Markup': '<x> & </x>'}\n"
        "with open(sys.argv[1], 'wb') as f: plistlib.dump(value, f)\n";
    WriteTextFile(folder / "make.py", script);
    ASSERT_EQ(RunBounded(std::string(HVX_PYTHON3) + " " + (folder / "make.py") + " " + path, output), 0);

    std::string why;
    CFPropertyListRef plist = Parse(ReadTextFileOrEmpty(path), why);
    ASSERT_NE(plist, nullptr) << why;
    // The casts below are unchecked, so the type is confirmed first and the test stops here if it
    // is wrong.
    ASSERT_EQ(CFGetTypeID(plist), CFDictionaryGetTypeID());
    auto dictionary = static_cast<CFDictionaryRef>(plist);
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 11);
    EXPECT_EQ(HvxCFStringText(static_cast<CFStringRef>(CFDictionaryGetValue(dictionary, CFSTR("Name")))),
              "Halvex \xC3\xA9");
    EXPECT_EQ(HvxCFStringText(static_cast<CFStringRef>(CFDictionaryGetValue(dictionary, CFSTR("Markup")))),
              "<x> & </x>");
    int64_t integer = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, CFSTR("Count"))), kCFNumberSInt64Type, &integer);
    EXPECT_EQ(integer, 42);
    // -2^62 fits in 64 bits, and this exact check goes through the integer type, not through a
    // double.
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, CFSTR("Big"))), kCFNumberSInt64Type, &integer);
    EXPECT_EQ(integer, -(int64_t(1) << 62));
    double real = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, CFSTR("Ratio"))), kCFNumberDoubleType, &real);
    EXPECT_EQ(real, 2.5);
    // Booleans are compared by address: the reader must hand back the shared constants and not
    // objects of its own.
    EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("On")), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("Off")), kCFBooleanFalse);
    auto blob = static_cast<CFDataRef>(CFDictionaryGetValue(dictionary, CFSTR("Blob")));
    // The length is asserted before the loop, so the reads below stay within the data. The blob
    // holds each byte value once, at the index equal to it.
    ASSERT_EQ(CFDataGetLength(blob), 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(CFDataGetBytePtr(blob)[i], i);
    // 2024-01-02T03:04:05Z
    EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(CFDictionaryGetValue(dictionary, CFSTR("When")))),
              1704164645.0 - kCFAbsoluteTimeIntervalSince1970);
    auto items = static_cast<CFArrayRef>(CFDictionaryGetValue(dictionary, CFSTR("Items")));
    ASSERT_EQ(CFArrayGetCount(items), 3);
    auto deep = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, 2));
    EXPECT_EQ(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(CFDictionaryGetValue(deep, CFSTR("deep"))), 0),
              kCFBooleanTrue);
    CFRelease(plist);
}

TEST(CFPropertyList, PythonPlistlibReadsWhatWeWrite)
{
    ScopedTempDir folder;
    CFDictionaryRef sample = MakeSample();
    CFDataRef xml = CFPropertyListCreateXMLData(nullptr, sample);
    CFRelease(sample);
    // Writes the XML out for Python to load; the data is released only after TextOf has copied it.
    WriteTextFile(folder / "ours.plist", TextOf(xml));
    CFRelease(xml);
    const std::string script =
        "import plistlib, sys\n"
        "v = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "print(v['integer'], v['real'], v['data'].hex(), v['date'].isoformat(), v['text & <key>'],\n"
        "      v['list'][:3], v['list'][3])\n";
    WriteTextFile(folder / "read.py", script);
    std::string output;
    ASSERT_EQ(RunBounded(std::string(HVX_PYTHON3) + " " + (folder / "read.py") + " " + (folder / "ours.plist"), output), 0);
    // The values come back in the order of the print call. The hex text is the five sample bytes,
    // and the list is printed as its first three items followed by the inner dictionary, whose one
    // entry is the empty array.
    EXPECT_EQ(output, "-9007199254740993 0.1 000102feff 2023-03-08T20:26:40 <a & \"b\"> caf\xC3\xA9 ]]> "
                      "[True, False, ''] {'empty array': []}\n");
}

TEST(CFPropertyList, RefusesWhatIsNotAPlainPropertyList)
{
    // A valid opening without a DOCTYPE, so the cases that use it get past the prolog and fail on
    // their content.
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // The field why is a fragment that the error must contain, not the full message. It is empty
    // for malformed XML, where some message is required but its wording is left open. The DOCTYPE
    // cases expect the same fragment whether or not an entity is used. In the nested one, &c;
    // would expand to 8 times 8 times 10, or 640 characters, and carrying the usual public id does
    // not get it accepted. The integer 9223372036854775808 is one above the 64-bit maximum.
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"entity reference",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e \"boom\">]><plist><string>&e;</string></plist>",
         "DOCTYPE"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
         "<plist><string>&e;</string></plist>",
         "DOCTYPE"},
        {"nested entities under the property list's public id",
         "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\" ["
         "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
         "<plist><string>&c;</string></plist>",
         "DOCTYPE"},
        {"external DTD", "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><true/></plist>",
         "DOCTYPE"},
        {"binary", "bplist00\x01\x02", "binary property lists are not supported"},
        {"malformed XML", head + "<dict>", ""},
        {"key without value", head + "<dict><key>a</key></dict></plist>", "dictionary key without a value"},
        {"value without key", head + "<dict><string>a</string></dict></plist>", "dictionary entry without a <key>"},
        {"bad integer", head + "<integer>12abc</integer></plist>", "malformed or out-of-range integer"},
        {"integer overflow", head + "<integer>9223372036854775808</integer></plist>", "out-of-range"},
        {"bad base64", head + "<data>@@@@</data></plist>", "data is not base64"},
        {"bad date", head + "<date>yesterday</date></plist>", "malformed date"},
        {"unknown element", head + "<thing/></plist>", "unknown element <thing>"},
        {"two values", head + "<true/><false/></plist>", "more than one value"},
        {"text in array", head + "<array>stray<true/></array></plist>", "unexpected content inside <array>"},
    };
    for (const auto& c : cases) {
        std::string why;
        CFPropertyListRef plist = Parse(c.text, why);
        EXPECT_EQ(plist, nullptr) << c.name;
        // Normally null, which this CFRelease accepts; if a document is accepted by mistake, this
        // frees it and the loop carries on with the next case.
        CFRelease(plist);
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

TEST(CFPropertyList, AcceptsTheLooserFormsOthersWrite)
{
    std::string why;
    // Packs several forms the writer does not produce into one document: no XML declaration or
    // DOCTYPE, a comment, spaces between and inside elements, a hexadecimal integer, an infinite
    // real, a CDATA section, and base64 broken over lines. Refusal of a single one fails the whole
    // parse, and why then names the reason.
    CFPropertyListRef plist = Parse("<plist><dict><!-- note --><key>n</key> <integer> 0x1F </integer>"
                                    "<key>r</key><real>+inf</real><key>s</key><string><![CDATA[<raw>]]></string>"
                                    "<key>d</key><data>\n\tAAEC\n\tAw==\n</data></dict></plist>",
                                    why);
    ASSERT_NE(plist, nullptr) << why;
    auto dictionary = static_cast<CFDictionaryRef>(plist);
    int64_t n = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, CFSTR("n"))), kCFNumberSInt64Type, &n);
    // The surrounding spaces are ignored and 0x1F is read as hexadecimal, 16 + 15 = 31.
    EXPECT_EQ(n, 31);
    double r = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, CFSTR("r"))), kCFNumberDoubleType, &r);
    EXPECT_TRUE(std::isinf(r));
    // Inside CDATA the angle brackets are text, so they arrive unchanged and are not taken for an
    // element.
    EXPECT_EQ(HvxCFStringText(static_cast<CFStringRef>(CFDictionaryGetValue(dictionary, CFSTR("s")))), "<raw>");
    // With the white space removed the text is AAECAw==, which decodes to the four bytes 0, 1, 2
    // and 3.
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(CFDictionaryGetValue(dictionary, CFSTR("d")))), 4);
    CFRelease(plist);
}

TEST(CFPropertyList, WriterRefusesWhatAPropertyListCannotHold)
{
    const int32_t one = 1;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary itself takes a number as a key, but the XML form has only text keys, so the
    // refusal has to come from the writer.
    CFDictionarySetValue(dictionary, number, CFSTR("number key"));
    EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, dictionary), nullptr);
    CFStringRef path = CFSTR("/tmp");
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
    // A URL is a valid object but not one of the property list types, so the writer returns null
    // here as well, even at the top level.
    EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, url), nullptr);
    CFRelease(url);
    CFRelease(dictionary);
    CFRelease(number);
}

} // namespace

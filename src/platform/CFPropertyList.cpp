/*
 * Converts between XML property lists and trees of CF objects, with libxml2 doing the XML work.
 * For reading, CFPropertyListCreateFromXMLData parses the bytes into a document, ParseDocument
 * finds the single value inside <plist>, and Reader recurses through the elements. For writing,
 * CFPropertyListCreateXMLData sets up a text writer and Writer recurses through the objects. Both
 * recursions share the kMaxDepth limit, and a failure anywhere discards the whole result. Reader
 * passes its reason upward in error, while writing reports failure as null.
 */
#include "platform/CFPropertyList.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/CFArray.h"
#include "platform/CFDate.h"
#include "platform/CFDictionary.h"
#include "platform/CFNumber.h"
#include "platform/ScopedXmlGenericError.h"

namespace {

// Deep enough for any real document, shallow enough for the stack.
constexpr int kMaxDepth = 128;

// The comparison is case-sensitive, so <Dict> is not a dict.
bool IsName(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// The element's text; false when it holds elements or entity references.
bool TextOf(const xmlNode* element, std::string& text)
{
    text.clear();
    // A comment splits the text into several nodes, which are joined here: ab<!-- x -->cd gives
    // "abcd".
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            if (child->content != nullptr)
                text += reinterpret_cast<const char*>(child->content);
        } else if (child->type != XML_COMMENT_NODE && child->type != XML_PI_NODE) {
            // Entities are not substituted during the parse, so a reference to a general entity
            // arrives as a node of its own and ends up here.
            return false;
        }
    }
    return true;
}

// Unlike isspace, this does not depend on the C locale and accepts negative char values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string Trimmed(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsSpace(text[begin]))
        ++begin;
    while (end > begin && IsSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Collects 6 bits per character and emits a byte whenever 8 are ready. For "TWE=", T and W (19,
// 22) give 12 bits and the byte 0x4D, with 4 left over; E (4) makes 10 and gives 0x61; the last 2
// bits are dropped. Whitespace is skipped anywhere. On false, out may hold a partial result.
bool DecodeBase64(const std::string& text, std::vector<UInt8>& out)
{
    out.clear();
    uint32_t accumulator = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=') {
            padding = true;
            continue;
        } else if (IsSpace(c))
            continue;
        else
            return false;
        // After the first '=' just whitespace and further '=' may follow.
        if (padding)
            return false;
        // Bits already emitted stay in the accumulator and move off the top; the cast to UInt8
        // below masks out those that remain.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<UInt8>(accumulator >> bits));
        }
    }
    return true;
}

// "2024-01-02T03:04:05Z", always UTC.
bool ParseDate(const std::string& text, CFAbsoluteTime& at)
{
    struct tm utc = {};
    int consumed = 0;
    // %n does not count towards the six conversions and is reached only if the final Z matched.
    // "2024-01-02T03:04:05" converts six fields but leaves consumed at 0, so it is refused, as is
    // text after the Z.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
               &utc.tm_min, &utc.tm_sec, &consumed) != 6 ||
        static_cast<size_t>(consumed) != text.size())
        return false;
    if (utc.tm_mon < 1 || utc.tm_mon > 12 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
        utc.tm_min > 59 || utc.tm_sec > 60)
        return false;
    // struct tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC, whatever the local time zone. The subtraction moves from the
    // 1970 epoch to the CFAbsoluteTime one.
    at = static_cast<double>(timegm(&utc)) - kCFAbsoluteTimeIntervalSince1970;
    return true;
}

// Builds the objects for one document. Value chooses by element name, and Array and Dictionary
// call it back for their children one level deeper. A null result means failure, with the reason
// in error. Use a fresh Reader for each document, as error is not reset.
class Reader {
public:
    std::string error;

    // The caller takes over the returned reference; Array and Dictionary release it after storing
    // the value.
    CFTypeRef Value(const xmlNode* node, int depth)
    {
        // The check comes before any descent, which bounds the recursion. The outermost value has
        // depth 0, so depth 128 is the last one accepted.
        if (depth > kMaxDepth)
            return Fail("property list nested too deeply");
        std::string text;
        // Containers are handled before TextOf, which would reject them for holding elements.
        if (IsName(node, "dict"))
            return Dictionary(node, depth);
        if (IsName(node, "array"))
            return Array(node, depth);
        if (IsName(node, "true") || IsName(node, "false")) {
            // <true/> has no children and passes at once; <true> </true> passes because its text
            // trims to nothing.
            if (node->children != nullptr && (!TextOf(node, text) || !Trimmed(text).empty()))
                return Fail("content inside a boolean");
            return IsName(node, "true") ? kCFBooleanTrue : kCFBooleanFalse;
        }
        if (!TextOf(node, text))
            return Fail(std::string("unexpected content inside <") + reinterpret_cast<const char*>(node->name) + ">");
        // Keys arrive here from Dictionary and are read like strings. The text is not trimmed, so
        // spaces in a string are kept, unlike in numbers and dates.
        if (IsName(node, "string") || IsName(node, "key")) {
            CFStringRef string = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                         static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
            return string != nullptr ? string : Fail("string is not UTF-8");
        }
        if (IsName(node, "integer"))
            return Integer(Trimmed(text));
        if (IsName(node, "real"))
            return Real(Trimmed(text));
        if (IsName(node, "data")) {
            std::vector<UInt8> bytes;
            if (!DecodeBase64(text, bytes))
                return Fail("data is not base64");
            return CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
        }
        if (IsName(node, "date")) {
            CFAbsoluteTime at;
            if (!ParseDate(Trimmed(text), at))
                return Fail("malformed date");
            return CFDateCreate(nullptr, at);
        }
        return Fail(std::string("unknown element <") + reinterpret_cast<const char*>(node->name) + ">");
    }

private:
    // Keeps the first reason, which comes from the place where reading went wrong. The null return
    // lets callers fail and leave in one statement.
    CFTypeRef Fail(const std::string& why)
    {
        if (error.empty())
            error = why;
        return nullptr;
    }

    // Returns node itself if it is an element, else the next sibling that is one, so callers pass
    // child->next to move on. stray is set when other content is passed over and is not cleared
    // here, so it adds up over a whole container.
    static const xmlNode* NextElement(const xmlNode* node, bool& stray)
    {
        for (; node != nullptr; node = node->next) {
            if (node->type == XML_ELEMENT_NODE)
                return node;
            if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
                std::string text = node->content != nullptr ? reinterpret_cast<const char*>(node->content) : "";
                if (!Trimmed(text).empty())
                    stray = true;
            } else if (node->type != XML_COMMENT_NODE && node->type != XML_PI_NODE) {
                stray = true;
            }
        }
        return nullptr;
    }

    CFTypeRef Array(const xmlNode* node, int depth)
    {
        CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        bool stray = false;
        for (const xmlNode* child = NextElement(node->children, stray); child != nullptr;
             child = NextElement(child->next, stray)) {
            CFTypeRef value = Value(child, depth + 1);
            if (value == nullptr) {
                CFRelease(array);
                // The nested call has already recorded its reason, so none is added. The partial
                // array and what it holds are released.
                return nullptr;
            }
            CFArrayAppendValue(array, value);
            CFRelease(value);
        }
        // Tested after the loop because text behind the last element is seen just by the final
        // NextElement call.
        if (stray) {
            CFRelease(array);
            return Fail("unexpected content inside <array>");
        }
        return array;
    }

    // Reads children in pairs, a <key> and then the element after it. When a key occurs twice, the
    // later value replaces the earlier one.
    CFTypeRef Dictionary(const xmlNode* node, int depth)
    {
        CFMutableDictionaryRef dictionary =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        bool stray = false;
        for (const xmlNode* child = NextElement(node->children, stray); child != nullptr;
             child = NextElement(child->next, stray)) {
            if (!IsName(child, "key")) {
                CFRelease(dictionary);
                return Fail("dictionary entry without a <key>");
            }
            // Searching from the key's next sibling skips whitespace and comments between the two.
            const xmlNode* valueNode = NextElement(child->next, stray);
            if (valueNode == nullptr) {
                CFRelease(dictionary);
                return Fail("dictionary key without a value");
            }
            CFTypeRef key = Value(child, depth + 1);
            // The value is not read when the key failed, so the key's error is the one reported.
            CFTypeRef value = key == nullptr ? nullptr : Value(valueNode, depth + 1);
            if (value == nullptr) {
                CFRelease(key);
                CFRelease(dictionary);
                return nullptr;
            }
            CFDictionarySetValue(dictionary, key, value);
            // The dictionary has taken its own retains, so both creating references are given up.
            CFRelease(key);
            CFRelease(value);
            // Moves to the value so that the loop step continues behind it; without this the value
            // would be taken for the next key.
            child = valueNode;
        }
        if (stray) {
            CFRelease(dictionary);
            return Fail("unexpected content inside <dict>");
        }
        return dictionary;
    }

    // Accepts an optional sign and decimal or 0x digits: "-0x10" gives -16. The sign and the
    // prefix are removed by hand because from_chars accepts neither a plus sign nor 0x, and takes
    // no minus for an unsigned type.
    CFTypeRef Integer(const std::string& text)
    {
        const char* begin = text.c_str();
        const char* end = begin + text.size();
        bool negative = false;
        if (begin != end && (*begin == '+' || *begin == '-'))
            negative = *begin++ == '-';
        int base = 10;
        // At least one character must follow the prefix. A bare "0x" stays decimal, stops at the x
        // and is refused below.
        if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
            base = 16;
            begin += 2;
        }
        uint64_t magnitude = 0;
        const auto result = std::from_chars(begin, end, magnitude, base);
        // result.ptr must reach the end, or "12abc" would read as 12. The negative limit is one
        // larger because int64_t reaches -2^63.
        if (begin == end || result.ec != std::errc() || result.ptr != end ||
            magnitude > (negative ? 9223372036854775808ULL : 9223372036854775807ULL))
            return Fail("malformed or out-of-range integer");
        // Negating in unsigned arithmetic avoids signed overflow: for a magnitude of 2^63, 0 -
        // magnitude is 2^63 again, which converts to the smallest int64_t.
        const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
    }

    CFTypeRef Real(std::string text)
    {
        // from_chars refuses a leading plus sign. Removing it also lets in "+infinity", the form
        // Writer::Number produces.
        if (!text.empty() && text[0] == '+')
            text.erase(0, 1);
        double value = 0;
        // from_chars ignores the C locale, so the decimal separator is a point everywhere. It also
        // reads "nan" and "infinity".
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
            return Fail("malformed real number");
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &value);
    }
};

// Writes one object tree to a text writer that it borrows and does not free. Each method returns
// false as soon as a libxml2 call fails or a value cannot be represented, which may leave elements
// open. The output is then unusable and the caller must drop it.
class Writer {
public:
    explicit Writer(xmlTextWriterPtr writer) : m_writer(writer) {}

    bool Value(CFTypeRef value, int depth)
    {
        // The same limit and counting as in Reader::Value, so nesting that can be written is not
        // too deep to be read back.
        if (value == nullptr || depth > kMaxDepth)
            return false;
        const CFTypeID type = CFGetTypeID(value);
        if (type == CFStringGetTypeID())
            return Element("string", HvxCFStringText(static_cast<CFStringRef>(value)));
        if (type == CFBooleanGetTypeID())
            return xmlTextWriterStartElement(m_writer, BAD_CAST(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false")) >= 0 &&
                   xmlTextWriterEndElement(m_writer) >= 0;
        if (type == CFNumberGetTypeID())
            return Number(static_cast<CFNumberRef>(value));
        if (type == CFDataGetTypeID()) {
            CFDataRef data = static_cast<CFDataRef>(value);
            return xmlTextWriterStartElement(m_writer, BAD_CAST "data") >= 0 &&
                   (CFDataGetLength(data) == 0 ||
                    xmlTextWriterWriteBase64(m_writer, reinterpret_cast<const char*>(CFDataGetBytePtr(data)), 0,
                                             static_cast<int>(CFDataGetLength(data))) >= 0) &&
                   xmlTextWriterEndElement(m_writer) >= 0;
        }
        if (type == CFDateGetTypeID())
            return Date(static_cast<CFDateRef>(value));
        if (type == CFArrayGetTypeID()) {
            CFArrayRef array = static_cast<CFArrayRef>(value);
            if (xmlTextWriterStartElement(m_writer, BAD_CAST "array") < 0)
                return false;
            for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
                if (!Value(CFArrayGetValueAtIndex(array, i), depth + 1))
                    return false;
            return xmlTextWriterEndElement(m_writer) >= 0;
        }
        if (type == CFDictionaryGetTypeID())
            return Dictionary(static_cast<CFDictionaryRef>(value), depth);
        // Other types, such as an error or a locale, have no property list form, and one of them
        // fails the whole write.
        return false;
    }

private:
    // xmlTextWriterWriteElement escapes markup characters, so callers pass the plain text.
    bool Element(const char* name, const std::string& text)
    {
        return xmlTextWriterWriteElement(m_writer, BAD_CAST name, BAD_CAST text.c_str()) >= 0;
    }

    bool Number(CFNumberRef number)
    {
        char buffer[64];
        if (CFNumberIsFloatType(number)) {
            double value = 0;
            // The result can be ignored: a float number is held as a double and an integer as
            // int64_t, so each is read here in its own form.
            CFNumberGetValue(number, kCFNumberFloat64Type, &value);
            // Written as words that Reader::Real accepts, so these values survive a round trip.
            if (std::isnan(value))
                return Element("real", "nan");
            if (std::isinf(value))
                return Element("real", value > 0 ? "+infinity" : "-infinity");
            // Without a precision, to_chars gives the shortest text that reads back as the same
            // double, so 0.1 is written as 0.1. It adds no terminating null, hence the string
            // built from a range.
            const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
            return Element("real", std::string(buffer, result.ptr));
        }
        int64_t value = 0;
        CFNumberGetValue(number, kCFNumberSInt64Type, &value);
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        return Element("integer", std::string(buffer, result.ptr));
    }

    bool Date(CFDateRef date)
    {
        // floor rounds towards the past on both sides of 1970: half a second before the epoch
        // gives -1, that is 23:59:59 on 31 December 1969, where a plain cast would give 0.
        // Fractions of a second are lost, as the format has no place for them.
        const auto clock = static_cast<time_t>(std::floor(CFDateGetAbsoluteTime(date) + kCFAbsoluteTimeIntervalSince1970));
        struct tm utc = {};
        char buffer[32];
        if (gmtime_r(&clock, &utc) == nullptr || strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
            return false;
        return Element("date", buffer);
    }

    bool Dictionary(CFDictionaryRef dictionary, int depth)
    {
        const CFIndex count = CFDictionaryGetCount(dictionary);
        // The keys and values are borrowed, so the dictionary must stay unchanged until the loop
        // below ends.
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
        std::vector<size_t> order(static_cast<size_t>(count));
        for (size_t i = 0; i < order.size(); ++i) {
            // Checked for every key before the sort, whose comparison casts keys to strings, and
            // before anything of this dictionary is written.
            if (CFGetTypeID(keys[i]) != CFStringGetTypeID())
                return false;
            order[i] = i;
        }
        // Sorted keys make the output independent of insertion order.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            // Sorting indexes rather than keys keeps each key with its value. The order is by
            // bytes, so "B" comes before "a" and "item10" before "item2".
            return HvxCFStringText(static_cast<CFStringRef>(keys[a])) < HvxCFStringText(static_cast<CFStringRef>(keys[b]));
        });
        if (xmlTextWriterStartElement(m_writer, BAD_CAST "dict") < 0)
            return false;
        for (size_t i : order) {
            if (!Element("key", HvxCFStringText(static_cast<CFStringRef>(keys[i]))) || !Value(values[i], depth + 1))
                return false;
        }
        return xmlTextWriterEndElement(m_writer) >= 0;
    }

    xmlTextWriterPtr m_writer;
};

// Accepts a <plist> holding one value, or a value element as the root itself. On a null return
// error holds a reason; the caller owns a non-null result.
CFPropertyListRef ParseDocument(const xmlDoc* document, std::string& error)
{
    const xmlNode* root = xmlDocGetRootElement(document);
    if (root == nullptr) {
        error = "empty document";
        return nullptr;
    }
    Reader reader;
    const xmlNode* value = root;
    if (IsName(root, "plist")) {
        bool stray = false;
        value = nullptr;
        for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                // A second element marks the content as stray; the loop runs on, but the document
                // is refused below.
                if (value != nullptr)
                    stray = true;
                value = child;
            } else if (child->type == XML_TEXT_NODE) {
                std::string text = child->content != nullptr ? reinterpret_cast<const char*>(child->content) : "";
                stray = stray || !Trimmed(text).empty();
            }
        }
        if (value == nullptr || stray) {
            // A missing value takes precedence over stray text in the message.
            error = value == nullptr ? "<plist> holds no value" : "<plist> holds more than one value";
            return nullptr;
        }
    }
    CFTypeRef result = reader.Value(value, 0);
    if (result == nullptr)
        error = reader.error.empty() ? "unreadable property list" : reader.error;
    return result;
}

// Takes the place of libxml2's generic error handler and drops what it receives.
void IgnoreMessage(void*, const char*, ...) {}

constexpr char kPlistPublicId[] = "-//Apple//DTD PLIST 1.0//EN";

// The one DOCTYPE a property list carries names its public DTD, which is
// never loaded. Any other, and any internal subset, can only declare entities
// (nested ones that expand without bound, external ones that read files):
// the parse stops before anything of it is read.
void PlistDoctypeCB(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId)
{
    auto* context = static_cast<xmlParserCtxtPtr>(ctx);
    // At this callback the parser stands behind the external identifier, so a '[' at cur means
    // that an internal subset follows.
    const bool standard = name != nullptr && xmlStrEqual(name, BAD_CAST "plist") && externalId != nullptr &&
                          xmlStrEqual(externalId, BAD_CAST kPlistPublicId) && context->input != nullptr &&
                          context->input->cur != nullptr && *context->input->cur != '[';
    if (standard) {
        // Hands over to libxml2's default handler, which this callback replaced, so that the
        // DOCTYPE is recorded in the document as usual.
        xmlSAX2InternalSubset(ctx, name, externalId, systemId);
        return;
    }
    *static_cast<bool*>(context->_private) = true;
    // The flag set through _private tells the caller why the parse ended, since stopping alone
    // would look like any other failure.
    xmlStopParser(context);
}

} // namespace

// Returns null on failure and, if errorString is given, a string there that the caller must
// release. On success *errorString is null. The format and size checks come first, then the parse,
// then ParseDocument.
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef, CFDataRef xmlData, CFOptionFlags,
                                                  CFStringRef* errorString)
{
    if (errorString != nullptr)
        *errorString = nullptr;
    std::string error;
    CFPropertyListRef result = nullptr;
    const CFIndex length = CFDataGetLength(xmlData);
    if (xmlData == nullptr || length == 0) {
        error = "no data";
    } else if (length >= 8 && memcmp(CFDataGetBytePtr(xmlData), "bplist00", 8) == 0) {
        error = "binary property lists are not supported";
    } else if (length > 0x7FFFFFFF) {
        error = "property list too large";
    } else {
        // The parser's generic messages (encoding errors) stay off standard error.
        const ScopedXmlGenericError quiet(nullptr, IgnoreMessage);
        xmlParserCtxtPtr context = xmlNewParserCtxt();
        bool doctypeRefused = false;
        if (context != nullptr) {
            // The context keeps a pointer to this local flag, so the flag must outlive the parse.
            // The handler has to be in place before reading starts.
            context->_private = &doctypeRefused;
            context->sax->internalSubset = PlistDoctypeCB;
        }
        // No network, no DTD loading, no entity substitution, no messages on stderr.
        xmlDocPtr document =
            context == nullptr ? nullptr
                               : xmlCtxtReadMemory(context, reinterpret_cast<const char*>(CFDataGetBytePtr(xmlData)),
                                                   static_cast<int>(length), nullptr, nullptr,
                                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        // Tested before document, because a stopped parse must be reported as a refusal whether or
        // not it left a partial tree.
        if (doctypeRefused) {
            error = "DOCTYPE other than the property list's refused";
            if (document != nullptr)
                xmlFreeDoc(document);
        } else if (document == nullptr) {
            // The error record belongs to the context, so its message is copied before the context
            // is freed below. Trimming removes the line break that libxml2 puts at the end.
            const xmlError* last = context == nullptr ? nullptr : xmlCtxtGetLastError(context);
            error = last != nullptr && last->message != nullptr ? Trimmed(last->message) : "malformed XML";
        } else {
            result = ParseDocument(document, error);
            xmlFreeDoc(document);
        }
        // Freeing the context does not free the document, which each branch above does for itself.
        if (context != nullptr)
            xmlFreeParserCtxt(context);
    }
    if (result == nullptr && errorString != nullptr) {
        *errorString = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(error.data()),
                                               static_cast<CFIndex>(error.size()), kCFStringEncodingUTF8, false);
        // The parser's message may quote input that is not UTF-8.
        if (*errorString == nullptr)
            *errorString = CFStringCreateWithCString(nullptr, "malformed XML", kCFStringEncodingUTF8);
    }
    return result;
}

// Returns null when the tree holds a value with no property list form, is nested too deeply, or
// libxml2 fails. The caller owns the data.
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList)
{
    xmlBufferPtr buffer = xmlBufferCreate();
    if (buffer == nullptr)
        return nullptr;
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    // The prolog and the plist element are written as text so that the value
    // starts at the left margin, as property lists are conventionally laid out.
    bool ok = writer != nullptr && xmlTextWriterSetIndent(writer, 1) >= 0 &&
              xmlTextWriterSetIndentString(writer, BAD_CAST "\t") >= 0 &&
              xmlTextWriterWriteRaw(writer, BAD_CAST "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                                    "<plist version=\"1.0\">\n") >= 0 &&
              Writer(writer).Value(propertyList, 0) && xmlTextWriterFlush(writer) >= 0 &&
              xmlTextWriterWriteRaw(writer, BAD_CAST "</plist>\n") >= 0;
    // Must come before the buffer is read, or text still held by the writer would be missing. The
    // writer does not own the buffer, which is freed separately.
    if (writer != nullptr)
        xmlFreeTextWriter(writer); // flushes into buffer
    CFDataRef data = nullptr;
    if (ok)
        data = CFDataCreate(nullptr, xmlBufferContent(buffer), static_cast<CFIndex>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return data;
}

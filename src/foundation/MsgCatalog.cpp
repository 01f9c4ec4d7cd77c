/*
 * Turns an English text into the user's language and fills in its arguments. The first lookup
 * initialises lazily: initMsgCatalog reads the bypass settings, init settles the locale and
 * setCatalog binds the catalogue folders. Lookups then ask the main catalogue and, if that changed
 * nothing, the default one. A MsgWithArg goes on through msgFormat, when it has arguments, and
 * translateHtmlEntities, which both work on private copies and store their result last. The static
 * fields are shared by all callers and guarded by one lock, apart from the atomic configuration
 * pointer.
 */
#include "foundation/MsgCatalog.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/CAppLog.h"
#include "foundation/CoreFoundationUtils.h"
#include "foundation/EnvVar.h"
#include "foundation/IMsgCatalogConfigCB.h"
#include "foundation/MsgWithArg.h"
#include "foundation/ResultCodes.h"
#include "foundation/hvx_gettext.h"

namespace {

constexpr const char* kMainCatalog = "Pellion";
constexpr const char* kDefaultCatalog = "HalvexDefault";
constexpr const char* kCatalogFolder = "l10n";
// What the storage-path singleton's users report when it does not exist.
constexpr long kNoStoragePath = MakeResultCode(FACILITY_CSTORAGEPATH, 10);
constexpr size_t kMaxFormattedLength = 2047;
constexpr size_t kFormatArguments = 10;

// Reads a decimal number of at most 2047 (larger saturates), returning where
// the digits end.
size_t ReadBoundedNumber(const std::string& text, size_t begin, size_t end, size_t& value)
{
    value = 0;
    size_t i = begin;
    // Clamping to 2048 after each digit keeps the multiplication from overflowing, however many
    // digits follow: "99999" goes 9, 99, 999, 2048, 2048.
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<size_t>(value * 10 + static_cast<size_t>(text[i] - '0'), kMaxFormattedLength + 1);
    return i;
}

// Reads the number of a character reference starting at begin (after "&#"):
// decimal, or hexadecimal after "x"/"X". Returns where it ends; value keeps
// only the low 8 bits.
size_t ReadReference(const std::string& text, size_t begin, unsigned& value, bool& empty)
{
    value = 0;
    unsigned base = 10;
    size_t i = begin;
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    }
    const size_t digits = i;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // Masking at each digit gives the same low 8 bits as masking once at the end, and cannot
        // overflow: "322" goes 3, 32, 322 & 0xFF = 66, while "256" ends as 0.
        value = (value * base + static_cast<unsigned>(digit)) & 0xFF;
    }
    empty = i == digits;
    return i;
}

// The catalogue folder under the folder that getFolder gives; empty (and
// logged) without a storage-path instance.
std::string CatalogFolder(IMsgCatalogConfigCB* config, long (IMsgCatalogConfigCB::*getFolder)(std::string&))
{
    std::string folder;
    const long rc = config != nullptr ? (config->*getFolder)(folder) : kNoStoragePath;
    if (rc != 0) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", rc);
        return "";
    }
    // Joined without a separator, so the getter's folder has to end with "/": "/a/" gives
    // "/a/l10n".
    return folder + kCatalogFolder;
}

} // namespace

std::string MsgCatalog::sm_strCurrentCatalog;
std::string MsgCatalog::sm_strCurrentLocale;
std::string MsgCatalog::sm_tstrLocalizationPath;
bool MsgCatalog::sm_bInitialized = false;
bool MsgCatalog::sm_bBypassdefaultlocalization = false;
void* MsgCatalog::sm_pLocalizationData = nullptr;
int32_t MsgCatalog::sm_iLocalizationDataLength = 0;
// Has to let its owning thread in again: getMessage holds it while lookUp runs initMsgCatalog,
// init, setCatalog and getLocalizationPath, and each of those takes it too.
CManualLock MsgCatalog::sm_bigGettextLock(500);
// Constant-initialised, so a pointer registered during another file's static initialisation is not
// overwritten when this file's own statics are constructed.
std::atomic<IMsgCatalogConfigCB*> MsgCatalog::sm_pConfigCB{nullptr};

MsgCatalog::~MsgCatalog() = default;

// Read without the lock. The setters announce their change while holding it, so a caller that
// reads this number first and translates afterwards waits until the change is complete, and cannot
// keep an old text under the new number.
uint64_t MsgCatalog::Generation() { return hvx_catalog_generation(); }

void MsgCatalog::SetConfigCB(IMsgCatalogConfigCB* config)
{
    // No lock: the configuration layer may register during static
    // initialisation, before the lock is constructed.
    sm_pConfigCB.store(config);
}

IMsgCatalogConfigCB* MsgCatalog::GetConfigCB()
{
    return sm_pConfigCB.load();
}

void MsgCatalog::initMsgCatalog(const std::string& locale)
{
    CManualLockGuard guard(sm_bigGettextLock);
    hvx_catalog_changed();
    // This path counts as initialised, so lookUp does not come back here; no catalogue is bound
    // and the current locale stays as it was.
    if (EnvVar::Get("HVX_BYPASS_LOCALIZATION") == "true") {
        HVX_LOG_DEBUG('I', "Bypassing localization.");
        sm_bInitialized = true;
        return;
    }
    IMsgCatalogConfigCB* config = sm_pConfigCB.load();
    bool bypass = false;
    if (config != nullptr && config->GetBypassDefaultLocalization(bypass)) {
        sm_bBypassdefaultlocalization = bypass;
        HVX_LOG_DEBUG('I', "Bypass Default Localization is set to %s", bypass ? "true" : "false");
        if (bypass) {
            // The policy's bypass leaves out only the default catalogue. The main one is still
            // bound, and lookUp reads the same flag to skip its second lookup.
            init(kMainCatalog, "", locale);
            return;
        }
    } else {
        HVX_LOG_DEBUG('E', "Failed to get a XmlLocalPXPolMgr instance");
    }
    init(kMainCatalog, kDefaultCatalog, locale);
}

void MsgCatalog::init(const std::string& catalog, const std::string& defaultCatalog, std::string locale)
{
    CManualLockGuard guard(sm_bigGettextLock);
    hvx_catalog_changed();
    if (locale.empty())
        getLangCode(locale);
    // Set whatever setCatalog returns, so that a catalogue that fails to set up is not tried again
    // at each lookup. The failure is only logged, and the locale is stored all the same.
    sm_bInitialized = true;
    if (!setCatalog(catalog, defaultCatalog))
        HVX_LOG_DEBUG('E', "Error setting the translation catalog %s.", catalog.c_str());
    sm_strCurrentLocale = locale;
    HVX_LOG_DEBUG('I', "initialized catalog: %s with locale: %s", catalog.c_str(), locale.c_str());
}

bool MsgCatalog::setCatalog(const std::string& catalog, const std::string& defaultCatalog)
{
    CManualLockGuard guard(sm_bigGettextLock);
    // A catalogue that is already current is not bound again, even if the localization path has
    // changed since. For a new path to take effect, initCatalog has to clear the name before init
    // or setCatalog runs.
    if (catalog == sm_strCurrentCatalog)
        return true;
    sm_strCurrentCatalog = catalog;
    // The process locale stays as the application set it: every lookup names
    // its locale, and number parsing elsewhere must not follow the user's.
    std::string path;
    getLocalizationPath(path);
    hvx_bindtextdomain(catalog.c_str(), path.c_str());
    hvx_textdomain(catalog.c_str());
    if (!defaultCatalog.empty()) {
        getEmbeddedLocalizationPath(path);
        hvx_bindtextdomain(defaultCatalog.c_str(), path.c_str());
    }
    // The character set can still be unknown before the first lookup, so a dummy text is looked up
    // and the question asked again. If it is unknown even then, that counts as success; only a
    // known set other than "utf-8" fails.
    std::string charset = getCharset();
    if (charset.empty()) {
        hvx_gettext("DummyMessageToForceMessageCatSetup");
        charset = getCharset();
    }
    if (charset.empty())
        return true;
    if (charset == "utf-8") {
        HVX_LOG_DEBUG('I', "The character set is utf-8.");
        return true;
    }
    HVX_LOG_DEBUG('E', "The specified character set <%s> is unsupported.", charset.c_str());
    return false;
}

void MsgCatalog::getLangCode(std::string& locale)
{
    const long rc = CoreFoundationUtils::GetLangCode(locale);
    if (rc != 0) {
        // No locale is the normal state of many machines (services, containers):
        // the texts stay as written, nothing failed.
        HVX_LOG_RC('I', "CoreFoundationUtils::GetLangCode", rc, "The texts are not translated.");
        locale.clear();
    }
}

// Looks the text up in the main catalogue and, unless local policy bypasses
// it, in the default catalogue when the main one left it as it was.
void MsgCatalog::lookUp(const char* singular, const char* plural, unsigned long count, std::string& out)
{
    if (!sm_bInitialized) {
        initMsgCatalog("");
        sm_bInitialized = true;
    }
    const char* locale = sm_strCurrentLocale.c_str();
    // The null domain stands for the one setCatalog chose with hvx_textdomain. A text without a
    // translation comes back as it was passed, so a result equal to the key sends the search on to
    // the default catalogue.
    const char* result = hvx_dcngettext(nullptr, singular, plural, count, HVX_LC_MESSAGES, locale);
    if (!sm_bBypassdefaultlocalization && result != nullptr && std::strcmp(result, singular) == 0)
        result = hvx_dcngettext(kDefaultCatalog, singular, plural, count, HVX_LC_MESSAGES, locale);
    // Copied while the lock keeps the mapping in place.
    out = result != nullptr ? result : "";
}

// The texts may be out's own characters (a text translated in place), so
// the result is built apart and stored last.
void MsgCatalog::getMessage(const char* text, std::string& out)
{
    CManualLockGuard guard(sm_bigGettextLock);
    std::string result;
    // An empty text is not looked up but gives an empty result: in gettext catalogues the empty
    // key holds the catalogue's header, which must not reach the user.
    if (text == nullptr)
        HVX_LOG_DEBUG('E', "Error getting the translated message. NULL pointer.");
    else if (*text != '\0')
        lookUp(text, nullptr, 1, result);
    out = std::move(result);
}

void MsgCatalog::getMessage(const char* singular, const char* plural, unsigned long count, std::string& out)
{
    CManualLockGuard guard(sm_bigGettextLock);
    std::string result;
    if (singular == nullptr || plural == nullptr)
        HVX_LOG_DEBUG('E', "Error getting the translated message. NULL pointer.");
    else if (*singular != '\0' && *plural != '\0')
        lookUp(singular, plural, count, result);
    out = std::move(result);
}

void MsgCatalog::getMessage(const MsgWithArg& message, std::string& out, bool translate)
{
    out.clear();
    if (message.isMessageEmpty())
        return;
    SecureString<std::string> text;
    if (translate)
        getMessage(message.getMessage(), text);
    else
        text = SecureString<std::string>(message.getMessage());
    // Without arguments msgFormat is skipped, so percent signs stay as written: "%%" remains two
    // characters here but becomes one when there are arguments.
    if (message.getArguments().empty()) {
        out = static_cast<const std::string&>(text);
        translateHtmlEntities(out);
        return;
    }
    msgFormat(text, message.getArguments(), out);
    // Decoding comes after the substitution, so "&#37;s" ends as the plain text "%s" and is not
    // taken for a conversion. References inside the arguments are decoded as well.
    translateHtmlEntities(out);
}

void MsgCatalog::msgFormat(const std::string& format, const std::vector<SecureString<std::string>>& arguments,
                           std::string& out)
{
    SecureString<std::string> result;
    std::string& text = result;
    // Never grows past this, so no unwiped copy is left behind.
    text.reserve(kMaxFormattedLength);
    const auto append = [&text](const char* value, size_t length) {
        // The subtraction cannot wrap, because this is the only way text grows and it stops at the
        // limit. A value that does not fit is cut, not dropped.
        text.append(value, std::min(length, kMaxFormattedLength - text.size()));
    };
    size_t nextPlain = 0;
    const size_t end = format.size();
    for (size_t i = 0; i < end && text.size() < kMaxFormattedLength;) {
        if (format[i] != '%' || i + 1 == end) {
            append(&format[i], 1);
            ++i;
            continue;
        }
        if (format[i + 1] == '%') {
            append("%", 1);
            i += 2;
            continue;
        }
        // A conversion is "%", a run of "$0123456789" and one more character,
        // whatever it is (the run's last character when it reaches the end).
        size_t conversion = i + 1;
        while (conversion < end && std::strchr("$0123456789", format[conversion]) != nullptr)
            ++conversion;
        // Stepping back keeps format[at] and the final advance inside the text. In a closing "%12"
        // the "2" becomes the conversion character and the width is 1.
        if (conversion == end)
            --conversion;
        size_t index = 0;
        size_t width = 0;
        const size_t at = ReadBoundedNumber(format, i + 1, conversion, index);
        const bool plain = at == conversion;
        // "%N$" with an optional width after it.
        const bool numbered = !plain && at > i + 1 && format[at] == '$' &&
                              ReadBoundedNumber(format, at + 1, conversion, width) == conversion;
        if (plain) {
            width = index;
            // Only plain conversions move the counter. With the arguments "a" and "b", "%2$s %s"
            // gives "b a", since the numbered one leaves the first argument for the plain one.
            index = ++nextPlain;
        } else if (!numbered) {
            // "%$…" or "%N$M$…" name no argument and give nothing.
            index = 0;
            width = 0;
        }
        const char* value = "";
        if (index >= 1 && index <= kFormatArguments && index <= arguments.size())
            value = arguments[index - 1].c_str();
        const size_t length = std::strlen(value);
        // Pads on the left and never shortens: "%1$5s" with "ab" gives three spaces and "ab",
        // while a value longer than the width is written whole.
        for (size_t pad = length; pad < width && text.size() < kMaxFormattedLength; ++pad)
            append(" ", 1);
        append(value, length);
        i = conversion + 1;
    }
    out = text;
}

void MsgCatalog::translateHtmlEntities(std::string& text)
{
    // Decoding works on a copy, so the early return for a malformed reference leaves the caller's
    // text untouched, including references that had already been decoded.
    SecureString<std::string> copy(text);
    std::string& work = copy;
    size_t from = 0;
    for (;;) {
        const size_t reference = work.find("&#", from);
        if (reference == std::string::npos)
            break;
        const size_t semicolon = work.find(';', reference);
        // A "&#" with no ";" anywhere after it only ends the decoding, and what was decoded before
        // it is kept: "&#66; &#67" gives "B &#67".
        if (semicolon == std::string::npos)
            break;
        unsigned value = 0;
        bool empty = false;
        const size_t numberEnd = ReadReference(work, reference + 2, value, empty);
        // A NUL byte would cut the text short wherever it is used as a C
        // string, so references that give one count as malformed.
        if (numberEnd != semicolon || empty || value == 0)
            return;
        // Each replacement shortens the text, so the loop ends even though it steps back.
        // "&&#35;66;" first becomes "&#66;" and then "B".
        work.replace(reference, semicolon - reference + 1, 1, static_cast<char>(value));
        // The new byte may start a reference ("&" before "#…") or complete
        // one ("#" after an "&"); nothing earlier can have changed.
        from = reference > 0 ? reference - 1 : 0;
    }
    text = work;
}

// The path must end with "/", because getLocalizationPath appends the catalogue folder's name
// directly. An empty path goes back to the configured main path.
void MsgCatalog::setLocalizationPath(const std::string& path)
{
    CManualLockGuard guard(sm_bigGettextLock);
    hvx_catalog_changed();
    sm_tstrLocalizationPath = path;
}

void MsgCatalog::setCurrentLocale(const std::string& locale)
{
    CManualLockGuard guard(sm_bigGettextLock);
    hvx_catalog_changed();
    sm_strCurrentLocale = locale;
}

// The class only stores this pointer and hands it back. It neither copies nor frees the block, so
// the block's lifetime is up to whoever set it.
void* MsgCatalog::getLocalizationDataPtr()
{
    CManualLockGuard guard(sm_bigGettextLock);
    return sm_pLocalizationData;
}

void MsgCatalog::setLocalizationDataPtr(void* data)
{
    CManualLockGuard guard(sm_bigGettextLock);
    hvx_catalog_changed();
    sm_pLocalizationData = data;
}

int32_t MsgCatalog::getLocalizationDataLength()
{
    CManualLockGuard guard(sm_bigGettextLock);
    return sm_iLocalizationDataLength;
}

void MsgCatalog::setLocalizationDataLength(int32_t length)
{
    CManualLockGuard guard(sm_bigGettextLock);
    hvx_catalog_changed();
    sm_iLocalizationDataLength = length;
}

// Only the name is cleared, which defeats the early return in setCatalog. The initialised flag
// stays set, so lookUp does not bind again by itself; init or setCatalog has to be called.
void MsgCatalog::initCatalog()
{
    CManualLockGuard guard(sm_bigGettextLock);
    hvx_catalog_changed();
    sm_strCurrentCatalog.clear();
}

void MsgCatalog::unmap()
{
    CManualLockGuard guard(sm_bigGettextLock);
    unmapdb(kMainCatalog);
}

void MsgCatalog::getLocalizationPath(std::string& out)
{
    CManualLockGuard guard(sm_bigGettextLock);
    if (!sm_tstrLocalizationPath.empty())
        out = sm_tstrLocalizationPath + kCatalogFolder;
    else
        out = CatalogFolder(sm_pConfigCB.load(), &IMsgCatalogConfigCB::GetMainPath);
}

void MsgCatalog::getEmbeddedLocalizationPath(std::string& out)
{
    CManualLockGuard guard(sm_bigGettextLock);
    out = CatalogFolder(sm_pConfigCB.load(), &IMsgCatalogConfigCB::GetUIResourcesPath);
}

// Picks the supported entry for a locale: an exact match wins, else the first entry that starts
// with the same language. An empty list returns 0 and leaves out untouched. The locale needs a
// "-"; without one the result is GLOBAL_ERROR_UNEXPECTED and out is empty.
long MsgCatalog::GetLangCodeFromSupportedLangs(std::vector<std::string> supported, std::string& out,
                                               std::string locale)
{
    if (supported.empty())
        return 0;
    out.clear();
    if (locale.empty()) {
        getLangCode(locale);
        if (locale.empty()) {
            HVX_LOG_ERROR("MsgCatalog::GetLangCode", GLOBAL_ERROR_UNEXPECTED);
            return GLOBAL_ERROR_UNEXPECTED;
        }
    }
    // Shortest first, so a bare language comes before its regions: "fr-be" against "fr-ca" and
    // "fr" gives "fr". Entries of equal length keep the caller's order, which makes that order a
    // preference.
    std::stable_sort(supported.begin(), supported.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    const size_t dash = locale.find('-');
    if (dash == std::string::npos)
        return GLOBAL_ERROR_UNEXPECTED;
    const std::string language = locale.substr(0, dash);

    std::string result;
    for (const std::string& entry : supported) {
        if (entry == locale) {
            result = entry;
            break;
        }
        // Once a fallback is found the loop goes on only for an exact match: for "fr-ca", "fr" is
        // taken first and then replaced by "fr-ca".
        if (!result.empty() || entry.compare(0, language.size(), language) != 0)
            continue;
        // Chinese is chosen by script or region, not by the shortest entry. "zh-Hant-HK" has 10
        // characters, so its region "Hant-HK" is cut to "Hant", lower-cased and mapped to "zh-tw";
        // "zh-sg" gives "zh-cn".
        if (locale.size() > 4 && language == "zh") {
            std::string region = locale.substr(dash + 1);
            if (locale.size() > 7)
                region = region.substr(0, region.find('-'));
            std::transform(region.begin(), region.end(), region.begin(),
                           [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
            const bool traditional = region == "tw" || region == "mo" || region == "hk" || region == "hant";
            result = traditional ? "zh-tw" : "zh-cn";
            break;
        }
        result = entry;
    }
    // When no entry matches, out is empty and the return value is still 0, so callers have to test
    // the text as well.
    out = result;
    return 0;
}

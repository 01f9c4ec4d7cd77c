#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CManualLock.h"
#include "foundation/SecureString.h"

class IMsgCatalogConfigCB;
class MsgWithArg;

// Translates every user-visible text: the English text is the key, looked up
// in the main catalogue "Pellion" under the install root, then in the default
// catalogue "HalvexDefault" of the graphical client's resources, else returned
// as it is. Static state only; every operation is serialised by one lock, so
// it may be called from any thread. The process locale is never changed.
class MsgCatalog {
public:
    virtual ~MsgCatalog();

    // Chooses what to bind; called lazily by the first translation.
    static void initMsgCatalog(const std::string& locale);
    static void init(const std::string& catalog, const std::string& defaultCatalog, std::string locale);
    static bool setCatalog(const std::string& catalog, const std::string& defaultCatalog);
    // The current locale as "fr-ca" or "fr"; left empty on failure.
    static void getLangCode(std::string& locale);

    // Changes whenever a translation may come out differently than before,
    // for those that keep what they translated.
    static uint64_t Generation();

    static void getMessage(const char* text, std::string& out);
    // Looks up the plural text when count is not 1.
    static void getMessage(const char* singular, const char* plural, unsigned long count, std::string& out);
    // The key (translated when translate is true) with the message's arguments
    // substituted by position; a translated text is never used as a printf
    // format.
    static void getMessage(const MsgWithArg& message, std::string& out, bool translate = true);

    // Decodes numeric character references (&#66; &#x42;) to single bytes; a
    // malformed reference leaves the whole text as it was.
    static void translateHtmlEntities(std::string& text);
    // Substitutes arguments into format: "%N$…" takes argument N, any other
    // conversion the next argument in turn, "%%" is a "%". Only the first ten
    // arguments are used; a missing one is empty. At most 2047 characters.
    static void msgFormat(const std::string& format, const std::vector<SecureString<std::string>>& arguments,
                          std::string& out);

    static void setLocalizationPath(const std::string& path);
    static void setCurrentLocale(const std::string& locale);
    static void* getLocalizationDataPtr();
    static void setLocalizationDataPtr(void* data);
    static int32_t getLocalizationDataLength();
    static void setLocalizationDataLength(int32_t length);

    // Forgets the bound catalogue so that the next setCatalog binds again.
    static void initCatalog();
    static void unmap();
    static void getLocalizationPath(std::string& out);
    static void getEmbeddedLocalizationPath(std::string& out);

    static long GetLangCodeFromSupportedLangs(std::vector<std::string> supported, std::string& out,
                                              std::string locale);

    // Set by the configuration layer (or a test); null removes it.
    static void SetConfigCB(IMsgCatalogConfigCB* config);
    static IMsgCatalogConfigCB* GetConfigCB();

private:
    static void lookUp(const char* singular, const char* plural, unsigned long count, std::string& out);

    static std::string sm_strCurrentCatalog;
    static std::string sm_strCurrentLocale;
    static std::string sm_tstrLocalizationPath;
    static bool sm_bInitialized;
    static bool sm_bBypassdefaultlocalization;
    static void* sm_pLocalizationData;
    static int32_t sm_iLocalizationDataLength;
    static CManualLock sm_bigGettextLock;
    static std::atomic<IMsgCatalogConfigCB*> sm_pConfigCB;
};

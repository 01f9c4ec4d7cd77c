/*
 * Exercises translation from the choice of locale and catalogue files to the formatting of
 * arguments. A text is looked up in the main catalogue, then in the default one, and otherwise
 * comes back in English; a MsgWithArg then has its arguments put into the result, and character
 * references are decoded. The fixture supplies small catalogues through a configuration callback,
 * which has to be set before the first translation because the catalogue state is set up once.
 * Separate tests cover substitution, references and language matching without catalogues, and a
 * last one runs many threads against rebinding.
 */
#include "foundation/MsgCatalog.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "CatalogFixtures.h"
#include "ScopedTempDir.h"
#include "foundation/CAppLog.h"
#include "foundation/IMsgCatalogConfigCB.h"
#include "foundation/MsgWithArg.h"
#include "foundation/ResultCodes.h"
#include "foundation/UITranslator.h"

// Each test runs in its own process: the catalogue state is process-wide and
// set up once, by the first translation.
namespace {

// The main catalogue exists in French, Canadian French and German, the default catalogue in French
// alone. The tests rely on these gaps to see which fallback is taken.
class MsgCatalogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("HVX_BYPASS_LOCALIZATION");
        MsgCatalog::SetConfigCB(&config);
        InstallCatalog(config.MainDir(), "fr", "Pellion");
        InstallCatalog(config.MainDir(), "fr-ca", "Pellion");
        InstallCatalog(config.MainDir(), "de", "Pellion", "big");
        InstallCatalog(config.DefaultDir(), "fr", "HalvexDefault");
    }
    // The members outlive TearDown but not the fixture, so the pointer to config is withdrawn
    // here.
    void TearDown() override { MsgCatalog::SetConfigCB(nullptr); }

    static std::string Get(const char* text)
    {
        // The marker would show through if getMessage returned without writing its output.
        std::string out = "<unset>";
        MsgCatalog::getMessage(text, out);
        return out;
    }
    static std::string Format(const char* key, const std::vector<std::string>& arguments, bool translate = true)
    {
        MsgWithArg message(key);
        for (const auto& argument : arguments)
            message.addArgument(argument);
        std::string out = "<unset>";
        MsgCatalog::getMessage(message, out, translate);
        return out;
    }

    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front{rc, "hvx_tunapi"};
    TestCatalogConfig config;
};

struct Expectation {
    const char* key;
    const char* expected;
};

// Uses a fresh output string for each row, so one result cannot pass for the next.
void ExpectTranslations(const std::vector<Expectation>& table)
{
    for (const auto& row : table) {
        std::string out;
        MsgCatalog::getMessage(row.key, out);
        EXPECT_EQ(out, row.expected) << row.key;
    }
}

// The locale comes from the environment at the first translation. For each
// domain one file is used, the full locale's when there is one.
TEST_F(MsgCatalogTest, FullLocaleThenDefaultCatalogThenEnglish)
{
    // The environment's form is normalised to "fr-ca", as the log record below shows: lower case,
    // a hyphen, and no encoding suffix.
    setenv("LC_ALL", "fr_CA.UTF-8", 1);
    ExpectTranslations({
        {"Connect", "Se brancher"},
        {"Only in the Canadian main catalogue", "Seulement dans le catalogue principal canadien"},
        // The main domain uses fr-ca, so the fr file is not consulted...
        {"Only in the French main catalogue", "Only in the French main catalogue"},
        // ...but the default domain has no fr-ca and falls back to fr.
        {"Only in the default catalogue", "Seulement dans le catalogue par défaut"},
        {"OK", "D'accord"},
        {"Not in any catalogue", "Not in any catalogue"},
    });
    EXPECT_TRUE(capture->Contains("initialized catalog: Pellion with locale: fr-ca")) << capture->All();
}

TEST_F(MsgCatalogTest, LanguageCatalogWhenTheRegionHasNone)
{
    // No catalogue exists for "fr-be", so both domains drop the region and use "fr".
    MsgCatalog::init("Pellion", "HalvexDefault", "fr-be");
    ExpectTranslations({
        {"Connect", "Connexion"},
        {"Only in the French main catalogue", "Seulement dans le catalogue principal français"},
        // A translation equal to the English text goes on to the default catalogue.
        {"OK", "D'accord"},
        {"Only in the default catalogue", "Seulement dans le catalogue par défaut"},
        {"", ""},
    });
}

TEST_F(MsgCatalogTest, BigEndianCatalogWithoutDefault)
{
    // The German file is written in big-endian order, so on a little-endian machine its numbers
    // have to be swapped before use. There is no German default catalogue, which leaves "OK" in
    // English.
    MsgCatalog::init("Pellion", "HalvexDefault", "de");
    ExpectTranslations({{"Connect", "Verbinden"}, {"OK", "OK"}});
    // The user comes first in the German text although it is the second argument, so the
    // translation picks arguments by position.
    EXPECT_EQ(Format("Host %s, user %s", {"gw.example", "anna"}), "Benutzer anna auf gw.example");
}

TEST_F(MsgCatalogTest, BypassedByEnvironment)
{
    setenv("HVX_BYPASS_LOCALIZATION", "true", 1);
    setenv("LC_ALL", "fr_FR.UTF-8", 1);
    EXPECT_EQ(Get("Connect"), "Connect");
    EXPECT_EQ(Get("Only in the default catalogue"), "Only in the default catalogue");
    // The bypass stops the lookup but not the substitution of arguments.
    EXPECT_EQ(Format("Host %s, user %s", {"gw", "anna"}), "Host gw, user anna");
    EXPECT_EQ(UITranslator::Translate(UITranslator::NotAvailable), "Not Available");
    EXPECT_TRUE(capture->Contains("Bypassing localization.")) << capture->All();
}

TEST_F(MsgCatalogTest, BypassValueIsCaseSensitive)
{
    setenv("HVX_BYPASS_LOCALIZATION", "TRUE", 1);
    setenv("LC_ALL", "fr_FR.UTF-8", 1);
    EXPECT_EQ(Get("Connect"), "Connexion");
    EXPECT_FALSE(capture->Contains("Bypassing localization."));
}

TEST_F(MsgCatalogTest, LocalPolicyBypassesTheDefaultCatalog)
{
    // Set before the first translation, since the answer is taken when the catalogues are set up.
    config.bypassDefault = true;
    setenv("LC_ALL", "fr_FR.UTF-8", 1);
    ExpectTranslations({
        {"Connect", "Connexion"},
        {"OK", "OK"},
        {"Only in the default catalogue", "Only in the default catalogue"},
    });
    EXPECT_TRUE(capture->Contains("Bypass Default Localization is set to true")) << capture->All();
}

TEST_F(MsgCatalogTest, MissingLocalPolicyKeepsTheDefaultCatalog)
{
    // Without a policy the failure is logged and the default catalogue stays in use, as if the
    // bypass were off.
    config.policyPresent = false;
    MsgCatalog::initMsgCatalog("fr");
    ExpectTranslations({{"Only in the default catalogue", "Seulement dans le catalogue par défaut"}});
    EXPECT_TRUE(capture->Contains("Failed to get a XmlLocalPXPolMgr instance")) << capture->All();
}

TEST_F(MsgCatalogTest, WithoutInstallPathsNothingIsTranslated)
{
    // Withdraws the callback that supplies the install paths. init then has no folder to bind,
    // logs the error and leaves texts in English.
    MsgCatalog::SetConfigCB(nullptr);
    MsgCatalog::init("Pellion", "HalvexDefault", "fr");
    EXPECT_EQ(Get("Connect"), "Connect");
    EXPECT_TRUE(capture->Contains("Invoked Function: CInstanceSmartPtr<StoragePath>")) << capture->All();
    EXPECT_TRUE(capture->Contains("0xFE9E000A")) << capture->All();
}

TEST_F(MsgCatalogTest, LocalizationPathReplacesTheInstallRoot)
{
    ScopedTempDir other;
    // Stores the German texts under the French name. "Verbinden" for the locale "fr" at the end
    // can therefore come from this folder and not from the fixture's.
    InstallCatalog(other.path() + "/l10n", "fr", "Pellion", "little", "de");
    MsgCatalog::setLocalizationPath(other.path() + "/");
    std::string path;
    MsgCatalog::getLocalizationPath(path);
    // "l10n" is appended to the given path, whose trailing slash is not doubled. The embedded path
    // for the default catalogue is unaffected.
    EXPECT_EQ(path, other.path() + "/l10n");
    MsgCatalog::getEmbeddedLocalizationPath(path);
    EXPECT_EQ(path, config.DefaultDir());
    MsgCatalog::init("Pellion", "HalvexDefault", "fr");
    EXPECT_EQ(Get("Connect"), "Verbinden");
}

TEST_F(MsgCatalogTest, RebindingChecksTheCharacterSet)
{
    MsgCatalog::init("Pellion", "HalvexDefault", "fr");
    EXPECT_EQ(Get("Connect"), "Connexion");
    // setCatalog of the bound catalogue does nothing; after initCatalog it
    // binds again and finds the loaded catalogue's character set.
    EXPECT_TRUE(MsgCatalog::setCatalog("Pellion", "HalvexDefault"));
    MsgCatalog::initCatalog();
    // Drops the earlier records, so the character set message must come from the second
    // setCatalog.
    capture->Clear();
    EXPECT_TRUE(MsgCatalog::setCatalog("Pellion", "HalvexDefault"));
    EXPECT_TRUE(capture->Contains("The character set is utf-8.")) << capture->All();
    // The new binding loads afresh, with the locale set since.
    MsgCatalog::setCurrentLocale("de");
    EXPECT_EQ(Get("Connect"), "Verbinden");
    // Unmapping is not final: the next translation loads the catalogue again, still for "de".
    MsgCatalog::unmap();
    EXPECT_EQ(Get("Connect"), "Verbinden");
}

TEST_F(MsgCatalogTest, SingularAndPlural)
{
    MsgCatalog::init("Pellion", "HalvexDefault", "fr");
    std::string out;
    // This overload chooses and translates a text but fills in nothing, so "%d" remains in the
    // result.
    MsgCatalog::getMessage("%d file", "%d files", 1, out);
    EXPECT_EQ(out, "%d fichier");
    // Other counts look up the plural text, which no catalogue has as a key.
    MsgCatalog::getMessage("%d file", "%d files", 2, out);
    EXPECT_EQ(out, "%d files");
    // An empty singular gives an empty result even when the count selects the plural.
    MsgCatalog::getMessage("", "%d files", 2, out);
    EXPECT_EQ(out, "");

    capture->Clear();
    // A value left from before must be cleared when either text is null.
    out = "x";
    MsgCatalog::getMessage("%d file", nullptr, 1, out);
    EXPECT_EQ(out, "");
    MsgCatalog::getMessage(nullptr, out);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(capture->Contains("Error getting the translated message. NULL pointer.")) << capture->All();
}

// A text translated in place: the output is the very string that holds the key.
TEST_F(MsgCatalogTest, TextCanBeTranslatedInPlace)
{
    MsgCatalog::init("Pellion", "HalvexDefault", "fr");
    // The rows take the different ways out of the lookup: found in the main catalogue, found in
    // the default one, found in neither, and empty.
    const struct {
        const char* key;
        const char* expected;
    } rows[] = {
        {"Connect", "Connexion"},
        {"Only in the default catalogue", "Seulement dans le catalogue par défaut"},
        {"Not in any catalogue", "Not in any catalogue"},
        {"", ""},
    };
    for (const auto& row : rows) {
        std::string text = row.key;
        // The key points into the buffer of the output string. Code that cleared or assigned the
        // output before it had finished with the key would read changed or freed memory.
        MsgCatalog::getMessage(text.c_str(), text);
        EXPECT_EQ(text, row.expected) << row.key;
    }
    std::string plural = "%d file";
    MsgCatalog::getMessage(plural.c_str(), "%d files", 1, plural);
    EXPECT_EQ(plural, "%d fichier");
    plural = "%d files";
    // Here the plural text shares the output's buffer, where above it was the singular.
    MsgCatalog::getMessage("%d file", plural.c_str(), 2, plural);
    EXPECT_EQ(plural, "%d files");
}

TEST_F(MsgCatalogTest, ArgumentsFollowTheTranslatedOrder)
{
    MsgCatalog::init("Pellion", "HalvexDefault", "fr");
    EXPECT_EQ(Format("Host %s, user %s", {"gw.example", "anna"}), "Utilisateur anna sur l'hôte gw.example");
    // The first "a" is the argument and the second belongs to the French sentence. Arguments are
    // strings, so "%d" accepts "b" as it stands.
    EXPECT_EQ(Format("Server %s refused %d", {"a", "b"}), "Le serveur a a refusé b");
    EXPECT_EQ(Format("Server %s refused %d", {"a", "b"}, false), "Server a refused b");
    EXPECT_EQ(Format("Connect", {}), "Connexion");
    // An empty key stays empty, even with an argument waiting.
    EXPECT_EQ(Format("", {"a"}), "");
}

// The substitution alone, without catalogues.
TEST(MsgCatalogFormat, PositionalSubstitution)
{
    // One more than can be used. The eleventh "%s" and "%11$s" both come out empty, while "%10$s"
    // still gives "a10".
    std::vector<std::string> eleven;
    for (int i = 1; i <= 11; ++i)
        eleven.push_back("a" + std::to_string(i));
    const std::string ten = "%s%s%s%s%s%s%s%s%s%s|%s";
    // Longer than one conversion may produce: the result is cut at 2047 characters. The huge width
    // in "%99999999s" meets the same limit, which leaves 2047 spaces of padding and drops the
    // right-aligned "a".
    const std::string longArgument(3000, 'x');

    // Plain conversions take arguments in turn, and positional ones do not advance that turn: in
    // "%s %2$s %s" the last "%s" is the second plain one, giving "a b b". Missing arguments and
    // malformed positions such as "%0$s" give nothing. A single character ends a conversion, so
    // "%ld" ends at the "l" and the "d" is ordinary text, giving "7d".
    struct Case {
        std::string key;
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {"Server %s refused %d", {"a", "b"}, "Server a refused b"},
        {"%2$s %1$s", {"x", "y"}, "y x"},
        {"%2$d then %1$u", {"x", "y"}, "y then x"},
        {"100%% of %s", {"disk"}, "100% of disk"},
        {"%s%%", {"50"}, "50%"},
        {"ends in %", {"a"}, "ends in %"},
        {"%", {"a"}, "%"},
        {"50%1", {"a"}, "50a"}, // the last character is the conversion
        {ten, eleven, "a1a2a3a4a5a6a7a8a9a10|"},
        {"%11$s|%10$s", eleven, "|a10"},
        {"%3$s|%1$s", {"a", "b"}, "|a"},
        {"%s %s %s", {"a"}, "a  "},
        {"%0$s|%$s|%1$2$s|%99999999999999999999$s", {"a"}, "|||"},
        {"%s %2$s %s", {"a", "b"}, "a b b"},
        {"[%5d]", {"3"}, "[    3]"},
        {"[%1$4s]", {"ab"}, "[  ab]"},
        {"%ld", {"7"}, "7d"},
        {"%s", {"%1$s %n %%"}, "%1$s %n %%"},
        {"%s", {longArgument}, longArgument.substr(0, 2047)},
        {"%99999999s", {"a"}, std::string(2047, ' ')},
        {"&#233; %s", {"&#65;"}, "\xE9 A"},
    };
    // Inserted text is not scanned for further conversions, so an argument "%1$s %n %%" appears
    // unchanged. Character references are decoded after substitution, so "&#65;" inside an
    // argument does become "A".
    for (const auto& c : cases) {
        MsgWithArg message(c.key.c_str());
        for (const auto& argument : c.arguments)
            message.addArgument(argument);
        std::string out;
        MsgCatalog::getMessage(message, out, false);
        EXPECT_EQ(out, c.expected) << c.key;
    }
    // Without arguments the key is not a format, but references are decoded.
    MsgWithArg plain("100%s &#233;");
    std::string out;
    MsgCatalog::getMessage(plain, out, false);
    // Reference 233 becomes the single byte 0xE9, not the two-byte UTF-8 form.
    EXPECT_EQ(out, "100%s \xE9");
}

TEST(MsgCatalogFormat, CharacterReferences)
{
    // Decimal and hexadecimal references are accepted, with either case of "x" and of the digits:
    // 0x4A is 74, "J". The value is reduced to one byte, so 321 (0x141) gives 0x41, "A", and 256
    // gives 0 and is refused. Decoded characters are read again with the text after them, as when
    // "&#38;#66;" first becomes "&#66;" and then "B".
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"A&#66;C", "ABC"},
        {"&#x41;", "A"},
        {"&#X4a;&#x4A;", "JJ"},
        {"&#38;#66;", "B"},    // the "&" it gives starts a new reference
        {"&&#35;66;", "B"},    // the "#" it gives completes one
        {"&#321;", "A"},       // low 8 bits
        {"A&#66;C&#12x;", "A&#66;C&#12x;"}, // one bad reference undoes all
        {"&#65", "&#65"},
        {"&#;", "&#;"},        // would be a NUL byte
        {"&#0;A", "&#0;A"},
        {"&#256;", "&#256;"},
        {"&#x;", "&#x;"},
        {"a & b; c", "a & b; c"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        MsgCatalog::translateHtmlEntities(text);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(MsgCatalogLanguages, SupportedLanguageForLocale)
{
    // An empty list leaves the output untouched, while a list without a match clears it. "fr-ca"
    // prefers the plain "fr" to the earlier "fr-fr". For Chinese the script decides before the
    // region: "zh-sg" takes "zh-cn", but "zh-HANT-sg" takes "zh-tw", as "zh-hk" does.
    struct Case {
        std::vector<std::string> supported;
        const char* locale;
        long rc;
        const char* expected;
    } cases[] = {
        {{}, "fr-ca", 0, "kept"},
        {{"en", "fr", "fr-ca"}, "fr-ca", 0, "fr-ca"},
        {{"fr-fr", "fr", "en"}, "fr-ca", 0, "fr"},
        {{"de", "en"}, "fr-ca", 0, ""},
        {{"fr"}, "fr", GLOBAL_ERROR_UNEXPECTED, ""},
        {{"zh-cn", "zh-tw"}, "zh-hk", 0, "zh-tw"},
        {{"zh-cn", "zh-tw"}, "zh-HANT-sg", 0, "zh-tw"},
        {{"zh-tw", "zh-cn"}, "zh-sg", 0, "zh-cn"},
        {{"zh"}, "zh-t", 0, "zh"},
    };
    for (const auto& c : cases) {
        // The marker separates an output left alone from one that was cleared.
        std::string out = "kept";
        EXPECT_EQ(MsgCatalog::GetLangCodeFromSupportedLangs(c.supported, out, c.locale), c.rc) << c.locale;
        EXPECT_EQ(out, c.expected) << c.locale;
    }
}

TEST(MsgCatalogLanguages, NoLocaleFromTheSystem)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    // The "C" locale names no language, so with an empty locale argument there is nothing to match
    // against the list.
    setenv("LC_ALL", "C", 1);
    std::string out;
    EXPECT_EQ(MsgCatalog::GetLangCodeFromSupportedLangs({"fr"}, out, ""), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("Invoked Function: MsgCatalog::GetLangCode")) << capture->All();
}

// Setting the locale from the environment (the one other locale this machine
// has) would show in the process locale.
TEST_F(MsgCatalogTest, TranslationLeavesTheProcessLocaleAlone)
{
    // A null argument queries the locale without changing it. The result is copied because a later
    // setlocale call may overwrite the storage it points to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    setenv("LC_ALL", "C.UTF-8", 1);
    MsgCatalog::init("Pellion", "HalvexDefault", "de");
    EXPECT_EQ(Get("Connect"), "Verbinden");
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

TEST_F(MsgCatalogTest, UITextTable)
{
    MsgCatalog::init("Pellion", "HalvexDefault", "fr");
    // The entries are English texts that double as catalogue keys, so changing one of them here or
    // in the table would also lose its translation.
    const std::pair<const char*, const char*> entries[] = {
        {UITranslator::ClientNameVersion, "Veltrane Halvex Version "},
        {UITranslator::Connect, "Connect"},
        {UITranslator::ErrorSavingPreferences, "Error saving preferences. Please retry, or restart Veltrane Halvex."},
        {UITranslator::None, "None"},
        {UITranslator::NotAvailable, "Not Available"},
        {UITranslator::SessionDisconnectNone, "None"},
    };
    for (const auto& [entry, english] : entries)
        EXPECT_STREQ(entry, english);
    EXPECT_EQ(UITranslator::Translate(UITranslator::NotAvailable), "Non disponible");
    EXPECT_EQ(UITranslator::Translate(UITranslator::Connect), "Connexion");
    // No catalogue has this text, so it comes back in English, trailing space included.
    EXPECT_EQ(UITranslator::Translate(UITranslator::ClientNameVersion), "Veltrane Halvex Version ");
    EXPECT_EQ(UITranslator::Translate("Not in any catalogue"), "Not in any catalogue");
    UITranslator translator;
    EXPECT_EQ(translator.translate(UITranslator::Connect), "Connexion");
}

// Many threads translate, format and switch locales while another rebinds and
// unmaps: every result must be one of the texts the catalogues hold.
TEST_F(MsgCatalogTest, TranslatesFromManyThreads)
{
    MsgCatalog::init("Pellion", "HalvexDefault", "fr");
    // One text for each locale the threads switch between: "fr", "fr-ca" and "de". The sets below
    // also admit the English form, for moments when the current locale's catalogues lack the text.
    const std::set<std::string> connect = {"Connexion", "Se brancher", "Verbinden"};
    const std::set<std::string> hosts = {"Utilisateur u sur l'hôte h", "Benutzer u auf h", "Host h, user u"};
    const std::set<std::string> ok = {"D'accord", "OK"};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, because the loop changes it while earlier
        // threads are already running.
        threads.emplace_back([&, t] {
            const char* locales[] = {"fr", "fr-ca", "de"};
            for (int i = 0; i < 300; ++i) {
                // Thread 0 unmaps and rebinds in 30 of its 300 rounds and thread 1 switches the
                // locale in each of its own. The other six just translate, so they meet the
                // catalogues in the middle of these changes.
                if (t == 0 && i % 10 == 0) {
                    MsgCatalog::unmap();
                    MsgCatalog::initCatalog();
                    MsgCatalog::setCatalog("Pellion", "HalvexDefault");
                }
                if (t == 1)
                    MsgCatalog::setCurrentLocale(locales[i % 3]);
                std::string out;
                MsgCatalog::getMessage("Connect", out);
                // Adds 1 when the text is in none of the expected sets. The counter is atomic
                // because all eight threads add to it.
                failures += connect.count(out) == 0;
                failures += hosts.count(Format("Host %s, user %s", {"h", "u"})) == 0;
                failures += ok.count(UITranslator::Translate("OK")) == 0;
            }
        });
    }
    // The threads use the fixture's catalogues and this function's locals, so they must end before
    // either goes away.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

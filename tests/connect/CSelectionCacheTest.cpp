// The headend-selection cache inside the global preference file, on networks
// made in a private network namespace: one interface whose DNS settings come
// from a resolver file of the test. Ages are measured on a clock of the test.
#include "connect/CSelectionCache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "NetNamespace.h"
#include "SelectionTestSupport.h"
#include "platform/NetworkStateLinux.h"

namespace c_selection_cache_test {

namespace {

using namespace selectiontest;

// The same instant stands as the Expiration text in kStoredCorpEntry, so the two must be changed
// together. The stored text holds the time of measuring, not a time 14 days later.
constexpr time_t kNow = 1700000000;
constexpr time_t kDay = 86400;

// The time is a static member because the cache is given a plain function pointer, which can carry
// no state of its own. Its value outlives a test, so SetUp puts it back to kNow.
struct TestClock {
    static inline time_t now = kNow;
    static time_t Now() { return now; }
};

// Each name is ended by ";", the last one too. These are the two hosts Measured() gives times for,
// in the same order.
const std::string kKnown = "east.example.com;west.example.com:8443;";
const std::string kSelectionProfile =
    "<EnableAutomaticServerSelection>true</EnableAutomaticServerSelection>";

// The stored text of one entry measured on the corporate network at kNow:
// every start tag on a line of its own.
const std::string kStoredCorpEntry =
    "\n<SelectionEntry>\n<DNS>corp.example|192.0.2.53;</DNS>"
    "\n<HeadendRTTInfo>\n<Headend>east.example.com</Headend>\n<RTT>40</RTT></HeadendRTTInfo>"
    "\n<HeadendRTTInfo>\n<Headend>west.example.com:8443</Headend>\n<RTT>80</RTT></HeadendRTTInfo>"
    "\n<KnownHeadends>east.example.com;west.example.com:8443;</KnownHeadends>"
    "\n<Expiration>1700000000</Expiration></SelectionEntry>";

// The list of times and the known candidates are set separately, and a lookup is decided by the
// latter. The eastern time serves as a mark by which a test can tell which of several entries
// answered; the values used (5, 10 and 40) stay below the 80 of the western host, so the eastern
// one leads the list.
CCacheEntry Measured(unsigned int eastRtt = 40)
{
    CCacheEntry entry({CHeadendRTT("east.example.com", eastRtt), CHeadendRTT("west.example.com:8443", 80)});
    entry.SetKnownHeadends(kKnown);
    return entry;
}

// What xmllint makes of the global file: "" when it is not well-formed.
std::string XmllintQuery(const std::string& xpath)
{
    std::string output;
    // The query is put between single quotes for the shell, so it must not contain one itself.
    // Error output is thrown away to keep the answer comparable with an exact text.
    const int status = RunBounded("xmllint --nonet --xpath '" + xpath + "' '" + kGlobalFile + "' 2>/dev/null",
                                  output, 20);
    // A failed run and an empty answer both give "", so an expected "" would prove nothing here.
    // Callers compare with a text that is not empty, such as the "0" of a count().
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string();
    // Just one line break is taken off the end. The stored text begins with a line break of its
    // own, which has to survive for the comparison with kStoredCorpEntry.
    if (!output.empty() && output.back() == '\n')
        output.pop_back(); // xmllint ends its answer with a line break
    return output;
}

bool GlobalFileIsWellFormed()
{
    std::string output;
    const int status = RunBounded("xmllint --noout --nonet '" + kGlobalFile + "' 2>&1", output, 20);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SelectionCacheTest : public ::testing::Test {
protected:
    // The guard comes first because the steps after it change the network and write the global
    // files. The clock is in place before a test can create a cache. A fatal failure inside a
    // helper returns from that helper alone, hence the ASSERT_NO_FATAL_FAILURE around the calls.
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        ASSERT_NO_FATAL_FAILURE(EnterCorpNetwork(m_namespace, m_resolvConf));
        TestClock::now = kNow;
        CSelectionCache::SetClockForTesting(&TestClock::Now);
        ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionProfile));
    }
    // This also runs when a test stopped at a failed ASSERT, so a cache may still be held. It is
    // given back before the preferences it works with, and then the clock and resolver overrides,
    // which are not part of the fixture object, are cleared for the next test.
    void TearDown() override
    {
        Release();
        m_preferences.Release();
        CSelectionCache::SetClockForTesting(nullptr);
        HvxNetworkStateSetResolverSourcesForTesting(nullptr, nullptr);
    }

    // The resolver settings of the network the machine is on from now on.
    void UseNetwork(const std::string& resolvConf) { WriteTextFile(m_resolvConf, resolvConf); }
    // Returns 0 on success. Call Release() before calling it again: a refused creation sets the
    // pointer it was given to null, so m_cache would be lost and its hold could no longer be given
    // back.
    long Create() { return CSelectionCache::createSingletonInstance(m_cache); }
    // Does nothing when no cache is held, so TearDown can call it after a test that has already
    // released. The instance is counted, so it is released and not deleted.
    void Release()
    {
        if (m_cache != nullptr)
            m_cache->releaseInstance();
        m_cache = nullptr;
    }
    // The names are taken by value, which gives IsInCache a modifiable string of its own even when
    // the caller passes a constant. A cache must be held. On a miss, found is overwritten too,
    // with whatever the lookup left in the entry.
    bool Lookup(std::string known, CCacheEntry* found = nullptr)
    {
        CCacheEntry entry;
        const bool hit = m_cache->IsInCache(known, entry);
        if (found != nullptr)
            *found = entry;
        return hit;
    }
    // The client saves the global preferences, and a later client reads them.
    void SaveAndReload()
    {
        // The tests release the cache before they come here, so the next Create() has to work from
        // what was read back from the file.
        m_preferences.GlobalFile()->storeAutomaticPreferences();
        ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionProfile));
    }

    ScopedLogCapture m_log;
    TestLogFront m_front;
    PrivateNetNamespace m_namespace;
    ScopedTempDir m_folder;
    // Built from m_folder, so it must stay declared after it: members are initialised in the order
    // of declaration.
    const std::string m_resolvConf = m_folder / "resolv.conf";
    LoadedPreferences m_preferences;
    CSelectionCache* m_cache = nullptr;
};

TEST_F(SelectionCacheTest, MeasurementsAreKeptInTheGlobalFileAndFoundOnTheSameNetwork)
{
    ASSERT_EQ(Create(), 0);
    EXPECT_FALSE(Lookup(kKnown)) << "nothing measured yet";
    CCacheEntry entry = Measured();
    ASSERT_EQ(m_cache->AddEntry(entry), 0);
    // AddEntry writes the time into the caller's own entry, which is why the entry can be compared
    // with the one found later.
    EXPECT_EQ(entry.GetTimestamp(), static_cast<unsigned long>(kNow)) << "stamped when stored";
    Release();

    // The text of "HeadendSelectionCache" in a well-formed global file.
    ASSERT_NO_FATAL_FAILURE(SaveAndReload());
    ASSERT_TRUE(GlobalFileIsWellFormed()) << ReadTextFileOrEmpty(kGlobalFile);
    // The XPath string() gives the text with its XML escaping undone, so this is an exact
    // comparison that includes the line breaks.
    EXPECT_EQ(XmllintQuery("string(/PellionPreferences/HeadendSelectionCache)"), kStoredCorpEntry);

    // A later selection on the same DNS configuration finds it, for the same
    // candidates in any order and case.
    ASSERT_EQ(Create(), 0);
    CCacheEntry found;
    ASSERT_TRUE(Lookup("WEST.example.com:8443;EAST.example.com;", &found));
    EXPECT_EQ(found.toString(), entry.toString());
    // What comes back is the text as it was stored, not the spelling and order used in the query.
    EXPECT_EQ(found.GetKnownHeadends(), kKnown);
    Release();

    // Another network has no entry.
    UseNetwork("domain home.example\nnameserver 198.51.100.53\n");
    ASSERT_EQ(Create(), 0);
    EXPECT_FALSE(Lookup(kKnown));
}

TEST_F(SelectionCacheTest, OldEntriesAndOtherCandidatesAreNotUsed)
{
    struct Case {
        const char* what;
        // Seconds between storing and looking up, added to kNow after the entry was stamped.
        time_t age;
        std::string known;
        bool hit;
    };
    // The limit itself still counts as fresh: 14 * 86400 = 1209600 seconds is a hit, 1209601 is a
    // miss. The rows with other candidates have age 0, so age cannot be the cause of their misses.
    const std::vector<Case> cases = {
        {"13 days old", 13 * kDay, kKnown, true},
        {"exactly 14 days old", 14 * kDay, kKnown, true},
        {"14 days and a second old", 14 * kDay + 1, kKnown, false},
        {"a candidate added", 0, kKnown + "north.example.com;", false},
        {"a candidate removed", 0, "east.example.com;", false},
        {"another candidate in its place", 0, "east.example.com;north.example.com;", false},
    };
    for (const auto& c : cases) {
        TestClock::now = kNow;
        ASSERT_EQ(Create(), 0) << c.what;
        CCacheEntry entry = Measured();
        ASSERT_EQ(m_cache->AddEntry(entry), 0) << c.what;
        TestClock::now = kNow + c.age;
        EXPECT_EQ(Lookup(c.known), c.hit) << c.what;
        // A stale entry is dropped; the stored text follows at the next store.
        EXPECT_EQ(m_cache->getCacheXml().empty(), !c.hit) << c.what;
        // Asks again with the original candidates. In the rows of age 0 this would hit if the
        // entry had merely been passed over, so the miss shows that the first lookup removed it.
        EXPECT_EQ(Lookup(kKnown), c.hit) << c.what;
        Release();
    }

    // An entry that expired while stored is not even loaded.
    TestClock::now = kNow;
    ASSERT_EQ(Create(), 0);
    CCacheEntry entry = Measured();
    ASSERT_EQ(m_cache->AddEntry(entry), 0);
    Release();
    ASSERT_NO_FATAL_FAILURE(SaveAndReload());
    // Nothing is looked up after this creation, so the empty text comes from loading and not from
    // a lookup that dropped the entry.
    TestClock::now = kNow + 15 * kDay;
    ASSERT_EQ(Create(), 0);
    EXPECT_EQ(m_cache->getCacheXml(), "");
}

TEST_F(SelectionCacheTest, LocalPolicyCanForbidUsingAndKeepingTheCache)
{
    for (const char* restriction : {"All", "AutomaticServerSelection"}) {
        // The policy of the previous pass would forbid storing the entry this pass starts from.
        // The preferences are started again afterwards so that they are read without it.
        std::filesystem::remove(kPolicyFile);
        ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionProfile));
        ASSERT_EQ(Create(), 0);
        CCacheEntry entry = Measured();
        ASSERT_EQ(m_cache->AddEntry(entry), 0);
        Release();
        m_preferences.GlobalFile()->storeAutomaticPreferences();
        // Makes sure there is something to forbid; without a stored entry the miss further down
        // would prove nothing.
        ASSERT_EQ(XmllintQuery("string(/PellionPreferences/HeadendSelectionCache)"), kStoredCorpEntry);

        WriteFileWithFolders(kPolicyFile, std::string("<?xml version=\"1.0\"?>\n<PellionLocalPolicy>\n"
                                                      "<RestrictPreferenceCaching>") +
                                              restriction + "</RestrictPreferenceCaching>\n</PellionLocalPolicy>\n");
        // The policy is written before this start, so these preferences are the first of the pass
        // to be read with it in place.
        ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionProfile));
        m_log->Clear();
        ASSERT_EQ(Create(), 0) << restriction;
        EXPECT_TRUE(m_log->Contains("Local policy setting restricts using automatic headend selection cache "
                                    "information."))
            << restriction;
        EXPECT_FALSE(Lookup(kKnown)) << restriction << ": the stored text is not used";

        // Nor kept: the first store empties it, and the file no longer holds it.
        CCacheEntry again = Measured();
        // Storing reports success although nothing is kept, so a caller cannot learn of the
        // restriction from the result.
        ASSERT_EQ(m_cache->AddEntry(again), 0) << restriction;
        EXPECT_TRUE(m_log->Contains("Local policy setting restricts caching automatic headend selection "
                                    "information."))
            << restriction;
        EXPECT_EQ(m_preferences.GlobalFile()->getAHSCacheXML(), "") << restriction;
        Release();
        m_preferences.GlobalFile()->storeAutomaticPreferences();
        ASSERT_TRUE(GlobalFileIsWellFormed()) << restriction;
        // The count is "0" only when the query itself worked, which sets a removed element apart
        // from a failed run.
        EXPECT_EQ(XmllintQuery("count(//HeadendSelectionCache)"), "0") << restriction;
    }
}

TEST_F(SelectionCacheTest, AStoredTextThatCannotBeReadIsDroppedAndReplaced)
{
    // A sound entry for this network, then one cut short.
    WriteFileWithFolders(kGlobalFile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionPreferences>\n"
                                      "<HeadendSelectionCache><![CDATA[" +
                                          kStoredCorpEntry +
                                          "\n<SelectionEntry><DNS>x|192.0.2.9;</DNS><HeadendRTTInfo>"
                                          "<Headend>east.example.com</Headend></SelectionEntry>"
                                          "]]></HeadendSelectionCache>\n"
                                          "<ControllablePreferences></ControllablePreferences>\n"
                                          "</PellionPreferences>\n");
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionProfile));
    ASSERT_NE(m_preferences.GlobalFile()->getAHSCacheXML(), "") << "the damaged text reached the cache";

    // Two rounds show that a failed reading leaves the stored text as it is: the second creation
    // meets the same text and logs the same message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_log->Clear();
        ASSERT_EQ(Create(), 0) << "selection goes on, attempt " << attempt;
        EXPECT_TRUE(m_log->Contains("Unable to parse OGS cache xml")) << m_log->All();
        // The sound entry stands before the damaged one, yet it is not found either: one
        // unreadable entry costs the whole text.
        EXPECT_FALSE(Lookup(kKnown)) << "the cache starts empty";
        Release();
    }

    // The next store replaces the damaged text.
    ASSERT_EQ(Create(), 0);
    CCacheEntry entry = Measured();
    ASSERT_EQ(m_cache->AddEntry(entry), 0);
    Release();
    ASSERT_NO_FATAL_FAILURE(SaveAndReload());
    ASSERT_TRUE(GlobalFileIsWellFormed());
    EXPECT_EQ(XmllintQuery("string(/PellionPreferences/HeadendSelectionCache)"), kStoredCorpEntry);
    m_log->Clear();
    ASSERT_EQ(Create(), 0);
    EXPECT_TRUE(Lookup(kKnown));
    EXPECT_FALSE(m_log->Contains("Unable to parse"));
}

TEST_F(SelectionCacheTest, NetworksAreKnownByTheirDnsPairs)
{
    // Two servers, and a site-local IPv6 server that does not count.
    UseNetwork("domain corp.example\nnameserver 192.0.2.53\nnameserver fec0:0:0:ffff::1\nnameserver 192.0.2.54\n");
    ASSERT_EQ(Create(), 0);
    // Entries of other networks: keys are matched piece by piece, and only
    // pieces ended by ";".
    CCacheEntry sharing = Measured(10);
    // This form of AddEntry takes the DNS key from the caller instead of from the current network.
    ASSERT_EQ(m_cache->AddEntry(sharing, "a.example|203.0.113.1;corp.example|192.0.2.54;"), 0);
    CCacheEntry unended = Measured(5);
    // The last piece lacks its ";". It names the server of this network, so a looser comparison
    // would find this entry and show its time of 5.
    ASSERT_EQ(m_cache->AddEntry(unended, "0|192.0.2.1;corp.example|192.0.2.53"), 0);
    CCacheEntry entry = Measured();
    ASSERT_EQ(m_cache->AddEntry(entry), 0);
    EXPECT_NE(m_cache->getCacheXml().find("<DNS>corp.example|192.0.2.54;corp.example|192.0.2.53;</DNS>"),
              std::string::npos)
        << m_cache->getCacheXml();
    Release();
    ASSERT_NO_FATAL_FAILURE(SaveAndReload());

    struct Case {
        const char* what;
        const char* resolvConf;
        bool hit;
        // Tells which entry answered: 10 is the one under "a.example", 40 the one of this network,
        // and 5 would be the unended one. In the first row both of the first two share a pair, and
        // the smaller key wins over the fuller match. It is not read for a miss.
        unsigned int eastRtt;
    } cases[] = {
        {"the same pairs, yet a smaller key shares one", "domain corp.example\nnameserver 192.0.2.54\nnameserver 192.0.2.53\n", true, 10},
        {"one pair shared", "domain corp.example\nnameserver 192.0.2.54\n", true, 10},
        {"the other pair only: the unended piece never matches", "domain corp.example\nnameserver 192.0.2.53\n", true, 40},
        {"the same server in another domain", "domain lab.example\nnameserver 192.0.2.53\n", false, 0},
        {"no DNS server at all", "domain corp.example\n", false, 0},
    };
    for (const auto& c : cases) {
        UseNetwork(c.resolvConf);
        ASSERT_EQ(Create(), 0) << c.what;
        CCacheEntry found;
        EXPECT_EQ(Lookup(kKnown, &found), c.hit) << c.what;
        if (c.hit) {
            std::vector<CHeadendRTT> list;
            found.GetHeadendList(list);
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(list[0].GetRTT(), c.eastRtt) << c.what;
        }
        Release();
    }
    // Without a DNS server nothing can be stored either.
    ASSERT_EQ(Create(), 0);
    CCacheEntry more = Measured();
    // The last row left the machine without a DNS server. Creating a cache still works there;
    // storing fails because no key can be formed.
    EXPECT_EQ(m_cache->AddEntry(more), SELECTIONCACHE_ERROR_UNABLE_TO_GET_DNS_INFO);
}

TEST_F(SelectionCacheTest, OneHolderAtATimeAndAFailedCreationLeavesNothing)
{
    ASSERT_EQ(Create(), 0);
    // A value other than null that is never dereferenced, so that the null found afterwards must
    // have been written by the refused call.
    CSelectionCache* second = reinterpret_cast<CSelectionCache*>(1);
    EXPECT_EQ(CSelectionCache::createSingletonInstance(second), SELECTIONCACHE_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(second, nullptr);
    // The acquisition adds a second hold on the same instance, and the smart pointer takes it
    // over. Releasing m_cache therefore does not end the instance.
    CInstanceSmartPtr<CSelectionCache> held(CSelectionCache::acquireInstance());
    EXPECT_EQ(held.get(), m_cache);
    Release();
    EXPECT_EQ(CSelectionCache::createSingletonInstance(second), SELECTIONCACHE_ERROR_ALREADY_INITIALIZED)
        << "while another holder remains";
    // Attaching null gives up the last hold, which leaves the way free for a new creation.
    held.AttachInstance(nullptr);

    // Without preferences there is no cache, and nothing stays registered.
    m_preferences.Stop();
    EXPECT_EQ(Create(), SELECTIONCACHE_ERROR_UNABLE_TO_READ_PREFS);
    EXPECT_EQ(m_cache, nullptr);
    EXPECT_EQ(CSelectionCache::GetAcquisitionCount(), 0u);
    EXPECT_EQ(CSelectionCache::acquireInstance(), nullptr);
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionProfile));
    // The same call succeeds once preferences are back, so the failed attempt did not block later
    // ones.
    EXPECT_EQ(Create(), 0);
}

} // namespace

}  // namespace c_selection_cache_test

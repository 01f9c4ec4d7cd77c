/*
 * Feeds a SecureTNDServerList the element events of a profile and checks the records it builds,
 * the text it joins them into, and how one entry of that text is split again. AddServer plays the
 * events for one server, and the first two tests read the result back through
 * getFormattedPrefValue and getHosts. The joined form is address!port!hash with commas between
 * servers, while getTrustedServerDetails takes a single entry.
 */
#include "config/SecureTNDServerList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The events of a list element's content, as the profile section passes them.
void AddServer(SecureTNDServerList& list, const std::string& address, const std::string& port = "",
               const std::string& hash = "")
{
    list.setActiveElement("TrustedHttpsServer");
    for (const auto& [element, value] : {std::pair<std::string, std::string>{"Address", address},
                                         {"Port", port},
                                         {"CertificateHash", hash}}) {
        list.setActiveElement(element);
        // An empty port or hash still gets its start and end events but no value, which is how the
        // second server below comes out as "tnd2.example.com!!".
        if (!value.empty())
            list.setActiveElementValue(value);
        list.setEndElement(element);
    }
    list.setEndElement("TrustedHttpsServer");
}

TEST(SecureTNDServerListTest, FormattedValueJoinsEveryServer)
{
    SecureTNDServerList list;
    EXPECT_EQ(list.getFormattedPrefValue(), "");
    AddServer(list, "tnd.example.com", "8443", "ABCD");
    AddServer(list, "tnd2.example.com");
    EXPECT_EQ(list.getFormattedPrefValue(), "tnd.example.com!8443!ABCD,tnd2.example.com!!");

    // Text outside a server element reaches no record.
    list.setActiveElement("Address");
    list.setActiveElementValue("stray");
    EXPECT_EQ(list.getHosts().size(), 2u);
    list.clearTrustedHttpHostList();
    EXPECT_EQ(list.getFormattedPrefValue(), "");
}

TEST(SecureTNDServerListTest, CopiesAreNewRecordsAndCompareByIdentity)
{
    SecureTNDServerList list;
    AddServer(list, "a.example.com", "443", "AA");
    const SecureTNDServerList copy(list);
    EXPECT_EQ(copy.getFormattedPrefValue(), list.getFormattedPrefValue());
    EXPECT_NE(copy, list);
    EXPECT_EQ(list, list);

    SecureTNDServerList assigned;
    AddServer(assigned, "old.example.com");
    // The target already holds a server, so this shows that assignment replaces the old records
    // instead of adding to them.
    assigned = list;
    EXPECT_EQ(assigned.getFormattedPrefValue(), "a.example.com!443!AA");
    EXPECT_NE(assigned.getHosts().front().get(), list.getHosts().front().get());
}

TEST(SecureTNDServerListTest, ServerDetailsOfOneEntry)
{
    // A port outside 1 to 65535, or one that is no number, becomes 443. The hash is lowercased but
    // the address keeps its case, and only an empty address makes the call fail.
    const struct {
        const char* entry;
        bool ok;
        const char* address;
        unsigned short port;
        const char* hash;
    } cases[] = {
        {"tnd.example.com!8443!ABCD", true, "tnd.example.com", 8443, "abcd"},
        {"tnd.example.com!!", true, "tnd.example.com", 443, ""},
        {"tnd.example.com!0!h", true, "tnd.example.com", 443, "h"},
        {"tnd.example.com!65536!h", true, "tnd.example.com", 443, "h"},
        {"tnd.example.com!port!h", true, "tnd.example.com", 443, "h"},
        {"tnd.example.com!65535!h", true, "tnd.example.com", 65535, "h"},
        // A single separator: the rest is both port text and hash.
        {"tnd.example.com!8080", true, "tnd.example.com", 8080, "8080"},
        // None: the whole entry is all three.
        {"TND.example.com", true, "TND.example.com", 443, "tnd.example.com"},
        {"a!1!2!3", true, "a", 1, "3"},
        {"", false, "", 0, ""},
        {"!443!hash", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        std::string address;
        // No successful row expects 0, so a match proves that the call set the port.
        unsigned short port = 0;
        std::string hash;
        ASSERT_EQ(SecureTNDServerList::getTrustedServerDetails(c.entry, address, port, hash), c.ok) << c.entry;
        // After a failed call the outputs go unchecked, so those rows' remaining columns are only
        // fillers.
        if (!c.ok)
            continue;
        EXPECT_EQ(address, c.address) << c.entry;
        EXPECT_EQ(port, c.port) << c.entry;
        EXPECT_EQ(hash, c.hash) << c.entry;
    }
}

} // namespace

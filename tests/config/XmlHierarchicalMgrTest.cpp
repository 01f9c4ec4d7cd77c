/*
 * Tests the XML element tree: parsing it from text or from a file, finding elements in it, and
 * copying, editing and comparing nodes. XmlHierarchicalMgr reports the outcome of a parse through
 * its first argument and keeps whatever part of the tree was built, so lookups work after a
 * failure too. The last constructor argument is true when the second holds the XML itself and
 * false when it holds a path. Lookups return pointers to nodes of the tree, and a missing match
 * gives null or an empty string.
 */
#include "config/XmlHierarchicalMgr.h"

#include <gtest/gtest.h>

#include <string>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "foundation/CAppLog.h"

namespace {

// The name "a" occurs three times: twice directly below the root and once inside "b", between
// those two. A nested "root" checks that the outer one is not found by its own name.
const char* const kTree = "<root>\n"
                          "  <a id=\"1\">first</a>\n"
                          "  <b><a id=\"deep\">grandchild</a><c>deeper<d k=\"v\">x</d></c></b>\n"
                          "  <a id=\"2\">second</a>\n"
                          "  <root>inner root</root>\n"
                          "</root>";

TEST(XmlHierarchicalMgrTest, ChildLookupsMatchNameAndAttribute)
{
    // Starts at -1, so the 0 expected below has to come from the constructor.
    long result = -1;
    XmlHierarchicalMgr tree(result, kTree, false, true);
    ASSERT_EQ(result, 0);
    ASSERT_NE(tree.getChild("a", "", ""), nullptr);
    // An empty attribute name means that the name alone decides; the value passed with it plays no
    // part.
    EXPECT_EQ(tree.getChild("a", "", "ignored")->getElementValue(), "first");
    EXPECT_EQ(tree.getChild("a", "id", "2")->getElementValue(), "second");
    EXPECT_EQ(tree.getChild("a", "id", "3"), nullptr);
    // A missing attribute is no match even when an empty value is asked for.
    EXPECT_EQ(tree.getChild("a", "other", ""), nullptr);
    EXPECT_EQ(tree.getChild("d", "", ""), nullptr); // not a direct child

    // A direct child wins over an earlier deeper match; otherwise the search
    // goes down child by child.
    EXPECT_EQ(tree.getDescendant("a", "", "")->getAttribute("id"), "1");
    EXPECT_EQ(tree.getDescendant("a", "id", "deep")->getElementValue(), "grandchild");
    EXPECT_EQ(tree.getDescendant("d", "k", "v")->getElementValue(), "x");
    // An element's value is its own text: "deeper" comes back without the "x" of the nested d.
    EXPECT_EQ(tree.getDescendantValue("c"), "deeper");
    EXPECT_EQ(tree.getDescendantValue("absent"), "");
    // The root itself is never a candidate; only its namesake below it is.
    EXPECT_EQ(tree.getChild("root", "", "")->getElementValue(), "inner root");

    long otherResult = -1;
    XmlHierarchicalMgr onlyRoot(otherResult, "<root><x/></root>", false, true);
    EXPECT_EQ(onlyRoot.getChild("root", "", ""), nullptr);
    EXPECT_EQ(onlyRoot.getDescendant("root", "", ""), nullptr);

    // An object that parsed nothing has no root, and the lookups have to cope with that.
    XmlHierarchicalMgr empty;
    EXPECT_EQ(empty.getChild("a", "", ""), nullptr);
    EXPECT_EQ(empty.getDescendant("a", "", ""), nullptr);
    EXPECT_EQ(empty.getDescendantValue("a"), "");
}

// Text on both sides of a child is appended without a separator, "before" plus "after", and the
// child's own text stays out of it.
TEST(XmlHierarchicalMgrTest, TextAroundChildrenJoinsTheParentsValue)
{
    long result = -1;
    XmlHierarchicalMgr tree(result, "<r>before<c>child</c>after</r>", false, true);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(tree.getRoot()->getElementValue(), "beforeafter");
    EXPECT_EQ(tree.getDescendantValue("c"), "child");
}

TEST(XmlHierarchicalMgrTest, FailedParseKeepsWhatWasRead)
{
    ScopedLogCapture capture;
    long rc = -1;
    CAppLog front(rc, "hvx_tunapi");
    long result = -1;
    // The input ends inside b. The finished a is kept, and so is b with the text read so far.
    XmlHierarchicalMgr tree(result, "<r><a>1</a><b>2", false, true);
    EXPECT_EQ(result, GLOBAL_ERROR_UNEXPECTED);
    EXPECT_EQ(tree.getDescendantValue("a"), "1");
    EXPECT_EQ(tree.getDescendantValue("b"), "2");

    ScopedTempDir dir;
    WriteFile(dir / "t.xml", "<r><a>from file</a></r>");
    XmlHierarchicalMgr fromFile(result, dir / "t.xml", false, false);
    // The variable still held the error of the first parse, so 0 shows that a successful parse
    // writes it too.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fromFile.getDescendantValue("a"), "from file");
}

TEST(XmlHierarchicalMgrTest, AssignmentMakesAnEqualDeepCopy)
{
    long result = -1;
    XmlHierarchicalMgr tree(result, kTree, false, true);
    XmlHierarchicalMgr copy;
    EXPECT_TRUE(copy != tree);
    copy = tree;
    EXPECT_TRUE(copy == tree);
    // Changes a node three levels down in the copy. If any level were shared, the original would
    // change with it and the two would still be equal.
    copy.getDescendant("d", "", "")->addNVPair("k", "changed");
    EXPECT_TRUE(copy != tree);
    EXPECT_EQ(tree.getDescendant("d", "", "")->getAttribute("k"), "v");

    XmlHierarchicalMgr empty;
    // Assigning an empty tree has to drop the old nodes, leaving no root.
    copy = empty;
    EXPECT_TRUE(copy == empty);
    EXPECT_EQ(copy.getRoot(), nullptr);
}

TEST(XmlHierarchicalElementTest, EditingAndComparingNodes)
{
    XmlHierarchicalElement root("r");
    // Two children named "b" show that deletion removes every match, not just the first: a, b, d,
    // b becomes a. The nodes are handed over with new and are not deleted here.
    for (const char* name : {"a", "b", "d", "b"})
        root.addChildElement(new XmlHierarchicalElement(name));
    // A null child is ignored; one stored in the list would make the count below 2.
    root.addChildElement(nullptr);
    root.deleteChildElements({"b", "d"});
    ASSERT_EQ(root.getChildElements().size(), 1u);
    EXPECT_EQ(root.getChildElements().front()->getElementName(), "a");

    root.setElementValue("x");
    // Setting appends, which is how text around children gets joined; resetting replaces.
    root.setElementValue("y");
    EXPECT_EQ(root.getElementValue(), "xy");
    root.resetElementValue("z");
    EXPECT_EQ(root.getElementValue(), "z");

    root.addNVPair("b", "2");
    root.addNVPair("a", "1");
    std::list<std::pair<std::string, std::string>> attributes;
    // The list comes back sorted by name, though "b" was added before "a".
    root.getAttributesList(attributes);
    EXPECT_EQ(attributes, (std::list<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));

    XmlHierarchicalElement copy(root);
    EXPECT_TRUE(copy == root);
    copy.getChildElements().front()->setElementValue("child text");
    EXPECT_TRUE(copy != root);
    EXPECT_FALSE(copy.areChildElementsEqual(root));

    std::string dump;
    root.dump(dump);
    // The node's value comes first, then one tabbed line per attribute, then the child after an
    // empty line, with nothing behind its colon because it has no text.
    EXPECT_EQ(dump, "\nr : z\n\t- a : 1\n\t- b : 2\n\na : \n");

    // Clears the value and the children but leaves the attributes in place.
    root.Clear();
    EXPECT_EQ(root.getElementValue(), "");
    EXPECT_TRUE(root.getChildElements().empty());
    EXPECT_EQ(root.getAttribute("a"), "1");
}

} // namespace

// An application that gave libxml2 an allocator of its own before the client
// read its first document keeps it: a document the application made before
// is freed by the application's own functions, the client's documents are
// read all the same, and the log says that libxml2's blocks are not zeroed.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/XmlIfcMgr.h"
#include "config/XmlParser.h"

#include "CapturingLogSink.h"

namespace {

// The application's allocator puts a marked header before every block, so a
// block freed by anyone else's free (or one of theirs freed here) shows.
constexpr uint64_t kMark = 0x61707061'6c6c6f63;
constexpr size_t kHeader = 16;
std::atomic<int> g_frees{0};

void* AppMalloc(size_t size)
{
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &kMark, sizeof kMark);
    return block + kHeader;
}

void AppFree(void* pointer)
{
    if (pointer == nullptr)
        return;
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    uint64_t mark = 0;
    std::memcpy(&mark, block, sizeof mark);
    if (mark != kMark)
        std::abort();
    ++g_frees;
    std::free(block);
}

void* AppRealloc(void* pointer, size_t size)
{
    if (pointer == nullptr)
        return AppMalloc(size);
    auto* grown = static_cast<unsigned char*>(std::realloc(static_cast<unsigned char*>(pointer) - kHeader,
                                                           kHeader + size));
    return grown == nullptr ? nullptr : grown + kHeader;
}

char* AppStrdup(const char* text)
{
    const size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(AppMalloc(length));
    if (copy != nullptr)
        std::memcpy(copy, text, length);
    return copy;
}

TEST(ApplicationXmlAllocator, IsKeptAndFreesTheApplicationsEarlierDocument)
{
    ScopedLogCapture log;
    TestLogFront front;
    ASSERT_EQ(xmlMemSetup(AppFree, AppMalloc, AppRealloc, AppStrdup), 0);
    const std::string early = "<early><made>before the client</made></early>";
    xmlDocPtr document = xmlReadMemory(early.data(), static_cast<int>(early.size()), nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(document, nullptr);

    XmlIfcMgr sink;
    EXPECT_EQ(XmlParser(&sink, true).parseXml("<profile><host>gw.test</host></profile>"), 0);
    EXPECT_EQ(sink.getElementList().size(), 2u);

    const int before = g_frees;
    xmlFreeDoc(document);
    EXPECT_GT(g_frees, before);
    xmlFreeFunc freeFunc = nullptr;
    xmlMallocFunc mallocFunc = nullptr;
    xmlReallocFunc reallocFunc = nullptr;
    xmlStrdupFunc strdupFunc = nullptr;
    ASSERT_EQ(xmlMemGet(&freeFunc, &mallocFunc, &reallocFunc, &strdupFunc), 0);
    EXPECT_EQ(freeFunc, &AppFree);
    EXPECT_EQ(mallocFunc, &AppMalloc);
    EXPECT_TRUE(log->Contains("libxml2 uses an allocator of the application's; it is kept"));
}

} // namespace

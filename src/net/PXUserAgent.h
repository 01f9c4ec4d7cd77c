#pragma once
// The User-Agent texts by which the client identifies itself.
#include <cstdint>
#include <string>

enum PX_USERAGENT_FORMAT : uint32_t {
    PX_USERAGENT_AGENT = 0,
    PX_USERAGENT_CLIENT_LIBRARY = 1,  // every request to the secure gateway
    PX_USERAGENT_DOWNLOADER = 2,
    PX_USERAGENT_SINGLE_SIGN_ON = 3,  // the sign-on browser
    PX_USERAGENT_DIAGNOSTIC_TOOL = 4,
};

class PXUserAgent {
public:
    static std::string GenerateUserAgent(PX_USERAGENT_FORMAT format);

    // The library's version text (four dot-separated numbers), compiled in
    // from the build's project version; the same text the library logs.
    static std::string GetLibraryVersion();
#ifdef HVX_TEST_HOOKS
    // Test build only: an empty text restores the compiled-in version.
    static void SetLibraryVersionForTesting(const std::string& version);
#endif
};

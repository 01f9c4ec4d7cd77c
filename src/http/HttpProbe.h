#pragma once
// The round-trip probe that headend selection sends to each candidate
// gateway: one GET over a fresh connection, no redirects followed, with the
// time it took and how it ended. An https probe's certificate is always
// refused (the probe has no one to ask), which still proves the gateway
// answered.
#include <atomic>
#include <cstdint>
#include <string>

#include "http/IHttpSession.h"

class HttpProbe {
public:
    // Bits of SendHttpProbe's flags.
    enum : unsigned int {
        PROBE_RETURN_HEADERS = 0x1,
        PROBE_RETURN_STATUS = 0x2,
        PROBE_RETURN_CURL_CODE = 0x4,
        PROBE_MEASURE_TIME = 0x8,
        PROBE_RETURN_REDIRECT = 0x10, // the status and, for 3xx, the "Location"
    };

    struct HTTP_PROBE_RESULTS {
        uint32_t elapsedMillis = 0;
        uint32_t status = 0;
        uint32_t curlCode = 0;
        std::string headers;
        std::string location;
        ~HTTP_PROBE_RESULTS();
    };

    // With PROBE_MEASURE_TIME the elapsed time is filled whether or not the
    // probe succeeded. overallTimeoutMs (0: none) bounds the whole probe, and
    // the probe ends soon after *stop (when given) is set.
    static long SendHttpProbe(const std::string& url, bool secure, bool flag, unsigned short port,
                              const std::string& userAgent, unsigned int connectTimeoutSeconds, const PROXY_DATA& proxy,
                              unsigned int flags, HTTP_PROBE_RESULTS& results, unsigned int overallTimeoutMs = 0,
                              const std::atomic<bool>* stop = nullptr);
};

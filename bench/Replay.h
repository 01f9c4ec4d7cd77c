#pragma once
// The login's two POSTs as gateway_replay.py copied them from a first login
// of the client (per request N, replay-N.url, replay-N.headers with one header
// a line, replay-N.xml), and sending them again with libcurl on one handle,
// which the caller has set up with its TLS policy. Needs nothing of the
// library, so a baseline program of its own can use it too.
#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// One POST of the login as the client sent it.
struct ReplayedRequest {
    std::string url;
    std::vector<std::string> headers;
    std::string body;
};

inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The requests gateway_replay.py wrote into folder; empty when one is missing.
inline std::vector<ReplayedRequest> LoadReplay(const std::string& folder)
{
    std::vector<ReplayedRequest> requests;
    for (int index = 0; index < 2; ++index) {
        const std::string stem = folder + "/replay-" + std::to_string(index);
        ReplayedRequest request;
        std::istringstream url(ReadWhole(stem + ".url"));
        std::getline(url, request.url);
        std::istringstream headers(ReadWhole(stem + ".headers"));
        for (std::string line; std::getline(headers, line);)
            request.headers.push_back(line);
        request.body = ReadWhole(stem + ".xml");
        if (request.url.empty() || request.body.empty())
            return {};
        requests.push_back(std::move(request));
    }
    return requests;
}

// One request on the handle; the body it received, its size checked when
// expectedSize is not negative. False on any failure.
inline bool PerformCollecting(CURL* curl, std::string& body, long expectedSize = -1)
{
    const auto collect = [](char* data, size_t size, size_t count, void* into) {
        static_cast<std::string*>(into)->append(data, size * count);
        return size * count;
    };
    body.clear();
    long status = 0;
    if (curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(collect)) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&body)) != CURLE_OK ||
        curl_easy_perform(curl) != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        return false;
    return status == 200 && (expectedSize < 0 || static_cast<long>(body.size()) == expectedSize);
}

// The requests in turn on curl, each answered with a body; false on any failure.
inline bool PostReplay(CURL* curl, const std::vector<ReplayedRequest>& requests)
{
    bool ok = true;
    std::string answer;
    for (const ReplayedRequest& request : requests) {
        curl_slist* headers = nullptr;
        for (const std::string& header : request.headers)
            headers = curl_slist_append(headers, header.c_str());
        ok = ok && curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size())) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK && PerformCollecting(curl, answer) &&
             !answer.empty();
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(headers);
    }
    return ok;
}

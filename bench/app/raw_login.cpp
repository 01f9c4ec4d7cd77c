// The baseline of the whole_login benchmark: the least a login application
// has to do, in one process with nothing of the library. A raw attach with its
// own key exchange (RawAttach.h), the connect-host notice and its answer, then
// the login's two POSTs as gateway_replay.py copied them into FOLDER, sent with
// libcurl on one handle: TLS 1.2 to 1.3 with the given cipher list and TLS 1.3
// suites, no session reuse, HTTP/1.1, the gateway's name resolved to loopback,
// the peer checked against the machine's CA bundle, which libcurl reads once
// and keeps for both handshakes. When done it writes "done <processor ns>\n"
// (the user + system time of the whole process so far) and exits 0; any
// failure exits 1.
//
//   hvx-bench-raw-login HOST:PORT FOLDER PROFILE CIPHERS TLS13_SUITES
#include <curl/curl.h>
#include <string>
#include <vector>

#include "RawAttach.h"
#include "Replay.h"

namespace {

bool Post(const std::string& host, const std::vector<ReplayedRequest>& requests, const char* ciphers,
          const char* suites)
{
    const size_t colon = host.rfind(':');
    const std::string resolve = host.substr(0, colon) + ":" + host.substr(colon + 1) + ":127.0.0.1";
    CURL* curl = curl_easy_init();
    curl_slist* resolved = curl_slist_append(nullptr, resolve.c_str());
    const bool ok =
        curl != nullptr && resolved != nullptr && curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)) ==
            CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, ciphers) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS, suites) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
        // The bundle alone: libcurl keeps the store it reads for the next handshake.
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK && PostReplay(curl, requests);
    if (curl != nullptr)
        curl_easy_cleanup(curl);
    curl_slist_free_all(resolved);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    const std::string host = argv[1];
    const std::vector<ReplayedRequest> requests = LoadReplay(argv[2]);
    if (requests.empty() || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    RawAttach agent;
    if (!agent.Open() || !agent.NotifyConnectHost(host, argv[3]) || !Post(host, requests, argv[4], argv[5]))
        return 1;
    const bool written = WriteMark("done");
    agent.Close();
    curl_global_cleanup();
    return written ? 0 : 1;
}

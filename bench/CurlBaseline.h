#pragma once
// The in-process libcurl side of the HTTPS benchmarks: easy handles set up
// with the transport's TLS policy (versions, suites, ciphers, signature
// algorithms, no session resumption, HTTP/1.1) and libcurl's own peer
// checks against the machine's CA set, which is read once per process into
// one store that every handshake shares, as a careful libcurl application
// does. Each handle keeps its connections alive until it is cleaned up.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "http/CTransportCurlStatic.h"

class CurlBaseline {
public:
    CurlBaseline()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        m_store = X509_STORE_new();
        if (m_store != nullptr && X509_STORE_set_default_paths(m_store) != 1) {
            X509_STORE_free(m_store);
            m_store = nullptr;
        }
    }
    ~CurlBaseline() { X509_STORE_free(m_store); }
    CurlBaseline(const CurlBaseline&) = delete;
    CurlBaseline& operator=(const CurlBaseline&) = delete;

    bool Ready() const { return m_store != nullptr; }

    // A new handle with the policy; null on failure. The caller cleans it up.
    CURL* NewHandle()
    {
        CURL* curl = curl_easy_init();
        if (curl == nullptr)
            return nullptr;
        const bool ok =
            curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                             static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)) ==
                CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Policy) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(m_store)) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
        if (!ok) {
            curl_easy_cleanup(curl);
            return nullptr;
        }
        return curl;
    }

private:
    static CURLcode Policy(CURL*, void* sslCtx, void* store)
    {
        auto* context = static_cast<SSL_CTX*>(sslCtx);
        SSL_CTX_set1_cert_store(context, static_cast<X509_STORE*>(store));
        if (SSL_CTX_set_min_proto_version(context, CTransportCurlStatic::MinimumProtocolVersion(context)) != 1 ||
            SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_ciphersuites(context, CTransportCurlStatic::TLS13_SUITES) != 1 ||
            SSL_CTX_set_cipher_list(context, CTransportCurlStatic::CIPHER_LIST) != 1 ||
            SSL_CTX_set1_sigalgs_list(context, CTransportCurlStatic::SIGALGS) != 1)
            return CURLE_SSL_CIPHER;
        CTransportCurlStatic::KeepSecurityDefaults(context);
        return CURLE_OK;
    }

    X509_STORE* m_store = nullptr;
};

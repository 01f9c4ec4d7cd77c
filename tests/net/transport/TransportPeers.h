#pragma once
// What the transport tests share: certificates made by the openssl command
// (a test CA, a server certificate for gw.test and 127.0.0.1, one for another
// name, a self-signed one), the test CA made trusted the way an administrator
// does on Debian (a certificate in the machine's CA folder and openssl
// rehash, here over a private tmpfs of the sandbox), real peers on loopback
// (nginx, tinyproxy, squid) with private configurations, and the preference
// manager every transport asks at construction.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "LoopbackServer.h"
#include "SandboxGuard.h"
#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "http/CTransportCurlStatic.h"

inline std::string ReadAll(const std::string& path) { return ReadTextFileOrEmpty(path); }

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// The body of the transport's last response as text.
inline std::string Body(const CTransport& transport)
{
    const CWipedBuffer& body = transport.GetResponseData();
    return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

// The file's text once it holds text, or as it is after five seconds.
inline std::string WaitForFile(const std::string& path, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string content;
    while ((content = ReadAll(path)).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return content;
}

// The test PKI, in a private folder.
class TestPki {
public:
    bool Make()
    {
        return m_certs.Ready() && m_certs.Make("ca", TestCertRecipe::Ca("/CN=Transport Test Root")) &&
               m_certs.Make("server", TestCertRecipe::Leaf("/CN=gw.test", "ca",
                                                          TestCertificates::Server("gw.test,IP:127.0.0.1"),
                                                          "rsa:2048")) &&
               m_certs.Make("wrongname",
                            TestCertRecipe::Leaf("/CN=other.test", "ca", TestCertificates::Server("other.test"))) &&
               m_certs.Make("selfsigned",
                            TestCertRecipe::Leaf("/CN=gw.test", "", TestCertificates::Server("gw.test,IP:127.0.0.1")));
    }
    // Another server certificate of the test CA: its alternative names
    // (openssl's list), key and signature digest (empty: the default).
    bool MakeServer(const std::string& name, const std::string& altNames, const std::string& key,
                    const std::string& digest = "")
    {
        TestCertRecipe recipe =
            TestCertRecipe::Leaf("/CN=" + name, "ca", TestCertificates::Server(altNames), key);
        recipe.digest = digest;
        return m_certs.Make(name, recipe);
    }
    // Client certificates of the test CA with RSA and EC keys.
    bool MakeClients()
    {
        return m_certs.Make("client-rsa", TestCertRecipe::Leaf("/CN=rsa client", "ca", TestCertificates::kClient,
                                                               "rsa:2048")) &&
               m_certs.Make("client-ec", TestCertRecipe::Leaf("/CN=ec client", "ca", TestCertificates::kClient));
    }
    std::string Path(const std::string& file) const { return m_certs.Path(file); }
    std::vector<unsigned char> Der(const std::string& name) const { return m_certs.Der(name); }
    // The upper-case hexadecimal SHA-1 fingerprint of certificate name.
    std::string Sha1(const std::string& name) const
    {
        std::string output;
        RunBounded("openssl x509 -noout -fingerprint -sha1 -in '" + Path(name + ".pem") + "'", output);
        std::string hex;
        for (const char c : output.substr(output.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    }
    // A pin of certificate name: SHA-512 of its public key's DER, upper-case hexadecimal.
    std::string Pin(const std::string& name) const
    {
        std::string output;
        RunBounded("openssl x509 -noout -pubkey -in '" + Path(name + ".pem") +
                       "' | openssl pkey -pubin -outform DER | openssl dgst -sha512 -r",
                   output);
        std::string hex;
        for (const char c : output.substr(0, output.find(' ')))
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    }
    const TestCertificates& Certs() const { return m_certs; }

private:
    TestCertificates m_certs;
};

// The test CA among the machine's CA certificates, for the life of the object.
class TrustedTestCa {
public:
    explicit TrustedTestCa(const TestPki& pki) : m_folder(MachineCaFolder()), m_mount(m_folder, 1024 * 1024)
    {
        if (!m_mount.Mounted())
            return;
        std::error_code ignored;
        std::filesystem::copy_file(pki.Path("ca.pem"), m_folder + "/transport-test-ca.pem", ignored);
        std::string output;
        m_ready = RunBounded("openssl rehash '" + m_folder + "' 2>&1", output) == 0;
    }
    bool Ready() const { return m_ready; }

private:
    static std::string MachineCaFolder()
    {
        char resolved[PATH_MAX];
        return realpath(X509_get_default_cert_dir(), resolved) != nullptr ? resolved : X509_get_default_cert_dir();
    }

    std::string m_folder;
    ScopedTinyTmpfs m_mount;
    bool m_ready = false;
};

// nginx over TLS on loopback with the locations the tests ask for. The access
// log has one line per request: path|status|Host|SNI|Cookie|Expect|
// X-Corvane-Version|User-Agent|protocol.
class NginxPeer {
public:
    struct Options {
        std::string certificate = "server";
        std::string protocols = "TLSv1.2 TLSv1.3";
        bool plainHttp = false;
        // Asks every client for a certificate, taking any (or none).
        bool askClientCertificate = false;
        // Demands a certificate of the test CA from every client.
        bool requireClientCertificate = false;
        // Serves at OpenSSL security level 0, so that nginx loads a
        // certificate too weak for its defaults.
        bool weakSecurity = false;
    };

    bool Start(const TestPki& pki, const Options& options)
    {
        m_port = LoopbackServer::FreePort();
        const std::string d = m_dir.path();
        std::filesystem::create_directories(d + "/www");
        WriteTextFile(d + "/www/cert.p12", "not really a PKCS #12 file\n");
        const std::string tls =
            options.plainHttp ? ";\n"
                              : " ssl;\n  ssl_certificate " + pki.Path(options.certificate + ".pem") +
                                    ";\n  ssl_certificate_key " + pki.Path(options.certificate + ".key") +
                                    ";\n  ssl_protocols " + options.protocols + ";\n" +
                                    (options.askClientCertificate ? "  ssl_verify_client optional_no_ca;\n" : "") +
                                    (options.requireClientCertificate
                                         ? "  ssl_verify_client on;\n  ssl_client_certificate " + pki.Path("ca.pem") +
                                               ";\n"
                                         : "");
        WriteTextFile(d + "/nginx.conf",
                      "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                          "/error.log;\nevents {}\nhttp {\n"
                          " log_format peer '$uri|$status|$host|$ssl_server_name|$http_cookie|$http_expect|"
                          "$http_x_corvane_version|$http_user_agent|$ssl_protocol|$request_method';\n"
                          " access_log " + d + "/access.log peer;\n"
                          " client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                          "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d +
                          "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n"
                          " types { application/x-pkcs12 p12; }\n default_type text/plain;\n"
                          " absolute_redirect off;\n"
                          " map $cookie_n $next { default 1; 1 2; 2 3; 3 done; }\n"
                          " server {\n  listen 127.0.0.1:" + std::to_string(m_port) + tls +
                          "  server_name gw.test;\n"
                          "  location = /ok { add_header Set-Cookie \"webvpn=abc; path=/\" always;"
                          " add_header X-Corvane-Version 1 always; return 200 \"hello\\n\"; }\n"
                          "  location = /client { return 200 \"$ssl_client_verify|$ssl_client_s_dn|$ssl_protocol\"; }\n"
                          "  location = /cookie { return 200 \"$http_cookie\"; }\n"
                          "  location = /close { keepalive_timeout 0; return 200 \"bye\\n\"; }\n"
                          "  location = /echo { return 200 \"$request_uri\"; }\n"
                          "  location = /post { return 200 \"$request_method\"; }\n"
                          "  location = /redirect { return 302 /123456789; }\n"
                          "  location = /missing { return 404; }\n"
                          "  location = /bad { return 502; }\n"
                          "  location = /busy { return 503; }\n"
                          "  location = /seq { if ($next != done) { add_header Set-Cookie \"n=$next; path=/\" always;"
                          " return 503; } return 200 \"done\\n\"; }\n"
                          "  location /bench/ { return 200 \"ok\\n\"; }\n"
                          "  location /files/ { alias " + d + "/www/; }\n"
                          "  location = /gzipped { alias " + d + "/www/hello.gz; add_header Content-Encoding gzip; }\n"
                          "  location = /bomb { alias " + d + "/www/bomb.gz; add_header Content-Encoding gzip; }\n"
                          "  location = /brotli { add_header Content-Encoding br; return 200 \"hello\\n\"; }\n"
                          "  location = /stacked { add_header Content-Encoding \"gzip, gzip\"; return 200 \"hi\"; }\n"
                          " }\n}\n");
        std::string environment;
        if (options.weakSecurity) {
            WriteTextFile(d + "/openssl.cnf", "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                              "system_default = level0\n[level0]\n"
                                              "CipherString = DEFAULT:@SECLEVEL=0\n");
            environment = "env OPENSSL_CONF=" + d + "/openssl.cnf ";
        }
        return m_server.Start(environment + "nginx -e " + d + "/error.log -p " + d + " -c " + d + "/nginx.conf",
                              m_port, d + "/out.log", 110);
    }
    int Port() const { return m_port; }
    std::string Url(const std::string& host, const std::string& path, bool https = true) const
    {
        return std::string(https ? "https://" : "http://") + host + ":" + std::to_string(m_port) + path;
    }
    // Access-log lines for one path, once there are at least count of them
    // (nginx logs a request after it answered), or as they are after five
    // seconds.
    std::vector<std::string> Requests(const std::string& path, size_t count = 0) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::vector<std::string> found;
            for (const std::string& line : Lines(ReadAll(m_dir / "access.log")))
                if (line.rfind(path + "|", 0) == 0)
                    found.push_back(line);
            if (found.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string AccessLog() const { return ReadAll(m_dir / "access.log"); }
    // Where a file served under /files/ lives.
    std::string FilePath(const std::string& name) const { return m_dir / ("www/" + name); }

private:
    ScopedTempDir m_dir;
    LoopbackServer m_server;
    int m_port = 0;
};

// openssl s_server on loopback with the server certificate, demanding a
// client certificate of the test CA (-Verify 1) and answering each request
// with its status page, which describes the client's certificate.
class SServerPeer {
public:
    bool Start(const TestPki& pki, const std::string& protocol)
    {
        m_port = LoopbackServer::FreePort();
        return m_server.Start("openssl s_server -accept 127.0.0.1:" + std::to_string(m_port) + " -cert " +
                                  pki.Path("server.pem") + " -key " + pki.Path("server.key") + " -CAfile " +
                                  pki.Path("ca.pem") + " -Verify 1 -verify_return_error " + protocol + " -www",
                              m_port, m_dir / "out.log", 110);
    }
    std::string Url(const std::string& host, const std::string& path) const
    {
        return "https://" + host + ":" + std::to_string(m_port) + path;
    }
    std::string Output() const { return ReadAll(m_dir / "out.log"); }

private:
    ScopedTempDir m_dir;
    LoopbackServer m_server;
    int m_port = 0;
};

// tinyproxy on loopback; with a user it asks for Basic credentials.
class TinyproxyPeer {
public:
    bool Start(const std::string& user = "", const std::string& password = "")
    {
        m_port = LoopbackServer::FreePort();
        WriteTextFile(m_dir / "tinyproxy.conf", "Port " + std::to_string(m_port) +
                                                    "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\nLogLevel Info\n" +
                                                    (user.empty() ? "" : "BasicAuth " + user + " " + password + "\n"));
        return m_server.Start("tinyproxy -d -c " + m_dir / "tinyproxy.conf", m_port, m_dir / "out.log", 110);
    }
    int Port() const { return m_port; }
    std::string Log() const { return ReadAll(m_dir / "out.log"); }

private:
    ScopedTempDir m_dir;
    LoopbackServer m_server;
    int m_port = 0;
};

// squid on loopback; with a user it asks for Basic credentials in the realm
// "corp". Its access log has one line per request: method URL status
// Proxy-Authorization ("-" when none came).
class SquidPeer {
public:
    bool Start(const std::string& user = "", const std::string& password = "")
    {
        m_port = LoopbackServer::FreePort();
        const std::string d = m_dir.path();
        // squid drops to its own user; its files live in the test's folder.
        chmod(d.c_str(), 0777);
        std::string auth;
        if (!user.empty()) {
            std::string hash;
            if (RunBounded("openssl passwd -apr1 '" + password + "'", hash) != 0)
                return false;
            WriteTextFile(d + "/passwd", user + ":" + hash);
            chmod((d + "/passwd").c_str(), 0644);
            auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
                   "/passwd\nauth_param basic realm corp\nacl authed proxy_auth REQUIRED\n"
                   "http_access allow authed\n";
        }
        WriteTextFile(d + "/squid.conf", "http_port 127.0.0.1:" + std::to_string(m_port) +
                                             "\nvisible_hostname localhost\npid_filename none\ncache_log " + d +
                                             "/cache.log\nlogformat creds %rm %ru %>Hs %{Proxy-Authorization}>h\n"
                                             "access_log stdio:" + d + "/access.log creds\n"
                                             "cache deny all\ncoredump_dir " + d + "\nshutdown_lifetime 0 seconds\n"
                                             "dns_nameservers 127.0.0.1\n" + auth +
                                             (user.empty() ? "http_access allow all\n" : "http_access deny all\n"));
        return m_server.Start("squid -N -f " + d + "/squid.conf", m_port, d + "/out.log", 110);
    }
    int Port() const { return m_port; }
    // The log once it holds text (squid writes it after the transfer), or
    // as it is after five seconds.
    std::string AccessLogWith(const std::string& text) const
    {
        return WaitForFile(m_dir / "access.log", text);
    }

private:
    ScopedTempDir m_dir;
    LoopbackServer m_server;
    int m_port = 0;
};

// The fixture of every test that constructs a transport: the sandbox, the
// PKI with its CA trusted, the storage paths and the preference manager.
class TransportFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        ASSERT_TRUE(m_pki.Make());
        m_trust = std::make_unique<TrustedTestCa>(m_pki);
        ASSERT_TRUE(m_trust->Ready());
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(m_paths), 0);
        ASSERT_EQ(PreferenceMgr::createSingletonInstance(m_prefs, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}), 0);
    }
    void TearDown() override
    {
        if (m_prefs != nullptr)
            m_prefs->releaseInstance();
        if (m_paths != nullptr)
            m_paths->releaseInstance();
    }

    std::unique_ptr<CTransportCurlStatic> NewTransport()
    {
        long rc = -1;
        auto transport = std::make_unique<CTransportCurlStatic>(rc);
        EXPECT_EQ(rc, 0);
        return transport;
    }

    ScopedLogCapture m_log;
    TestLogFront m_front;
    TestPki m_pki;
    std::unique_ptr<TrustedTestCa> m_trust;
    CStoragePath* m_paths = nullptr;
    PreferenceMgr* m_prefs = nullptr;
};

// Answers the certificate question as told and remembers each question.
class ScriptedUser : public ITransportCB {
public:
    explicit ScriptedUser(long answer, int delayMs = 0) : m_answer(answer), m_delayMs(delayMs) {}
    long OnPeerCertVerificationError(const std::string& host, unsigned int reasons,
                                     const std::vector<unsigned char>& der) override
    {
        ++asked;
        lastHost = host;
        lastReasons = reasons;
        lastDer = der;
        if (m_delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        return m_answer;
    }

    int asked = 0;
    std::string lastHost;
    unsigned int lastReasons = 0;
    std::vector<unsigned char> lastDer;

private:
    long m_answer;
    int m_delayMs;
};

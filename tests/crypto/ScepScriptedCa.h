/*
 * The scripted CA takes a port chosen by the system and runs one thread that accepts a connection,
 * reads the request, builds an answer from the query's operation and closes the connection. For a
 * PKIOperation it decrypts the message, takes the next action off the script queue and builds a
 * signed reply from it. The test thread queues actions and reads back the seen requests under the
 * same mutex the serving thread uses. Keys and certificates are made in the constructor, before
 * Start launches the thread; Stop joins it. The free functions after the class play the client,
 * carrying an enroller's messages over HTTP and unpacking the results.
 */
#pragma once
// A scripted SCEP certificate authority on 127.0.0.1 for the tests: plain
// HTTP/1.0, one connection at a time on its own thread. GetCACaps answers
// the configured capability text, GetCACert the CA certificate alone or
// with its RA certificates, and each PKIOperation the next scripted action
// (SUCCESS by default). Every request it saw is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pkcs12.h>

#include "ScepTestPki.h"
#include "crypto/CCertSCEPEnroller.h"
#include "crypto/scep/scep_pkcs7.h"
#include "crypto/scep/scep_request.h"

namespace sceptest {

// WrongNonce answers as pending with an altered nonce. Status500 and WrongSigner still go through
// the issuing path, so their bodies are complete replies. Silent holds the connection open without
// an answer, while Empty closes it at once.
enum class Action { Success, Pending, Failure, Status500, WrongNonce, WrongSigner, Silent, Empty };

// Malformed input gives an empty result, the same as empty text. Four characters decode to at most
// three bytes, so a buffer of the text's size is large enough before the final resize.
inline Bytes Base64Decode(const std::string& text)
{
    Bytes out(text.size());
    EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
    int length = 0;
    int last = 0;
    EVP_DecodeInit(context);
    const bool ok = EVP_DecodeUpdate(context, out.data(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size())) >= 0 &&
                    EVP_DecodeFinal(context, out.data() + length, &last) == 1;
    EVP_ENCODE_CTX_free(context);
    out.resize(ok ? static_cast<size_t>(length + last) : 0);
    return out;
}

// A plus sign is kept as it is, since it is a base64 character here and not a space. A percent
// sign without two hex digits after it is copied unchanged.
inline std::string PercentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // For "%2B" the index is 0 and the size 3, so 0 + 2 < 3 holds and one '+' is appended.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

class ScriptedCa {
public:
    // decoded stays false for the GetCACaps and GetCACert requests too, so it says something only
    // when operation is PKIOperation.
    struct Seen {
        std::string method;
        std::string target;
        std::string operation;
        bool decoded = false;
        ClientMessage message;
    };

    // A CA (with RA certificates for encryption and signing when raMode).
    explicit ScriptedCa(bool raMode = false) : m_raMode(raMode)
    {
        // The CA pair comes first because the RA certificates below are made with it. Outside RA
        // mode the RA members stay null, and the accessors return the CA's instead.
        caKey = NewKey();
        caCert = MakeCert("Scripted CA", caKey.get(), nullptr, nullptr, true, "critical,keyCertSign,cRLSign", 1);
        if (raMode) {
            raEncKey = NewKey();
            raSigKey = NewKey();
            raEncCert = MakeCert("Scripted RA enc", raEncKey.get(), caCert.get(), caKey.get(), false,
                                 "keyEncipherment", 2);
            raSigCert = MakeCert("Scripted RA sig", raSigKey.get(), caCert.get(), caKey.get(), false,
                                 "digitalSignature", 3);
        }
    }
    // The thread uses this object through its captured pointer, so it must be joined before the
    // members are destroyed.
    ~ScriptedCa() { Stop(); }
    ScriptedCa(const ScriptedCa&) = delete;
    ScriptedCa& operator=(const ScriptedCa&) = delete;

    // The port it listens on, or 0.
    int Start()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero so the system picks a free one, and getsockname reads it back
        // into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listener, 8) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        // The thread starts only once the socket is listening, so a client that connects right
        // after Start returns waits in the backlog instead of being refused.
        m_thread = std::thread([this] { Serve(); });
        return ntohs(address.sin_port);
    }

    // It can be called more than once. The listener is closed only after the join, because Serve
    // polls that descriptor until it exits. The wait is normally short, but a request still being
    // read can hold it for up to five seconds.
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
        m_listener = -1;
    }

    // Each PKIOperation uses up one action, even if its message did not decode; the other
    // operations use none. After Script({Pending, Success}) the first PKIOperation is told to wait
    // and the second gets a certificate.
    void Script(std::initializer_list<Action> actions)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script.insert(m_script.end(), actions);
    }

    // Returns a copy, so the caller can inspect it while the thread goes on recording.
    std::vector<Seen> SeenRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

    // Clients encrypt to this certificate, and the key below must be its match for Handle to
    // decrypt their messages.
    X509* Recipient() { return m_raMode ? raEncCert.get() : caCert.get(); }
    EVP_PKEY* RecipientKey() { return m_raMode ? raEncKey.get() : caKey.get(); }
    X509* Signer() { return m_raMode ? raSigCert.get() : caCert.get(); }
    EVP_PKEY* SignerKey() { return m_raMode ? raSigKey.get() : caKey.get(); }

    EvpPkeyPtr caKey, raEncKey, raSigKey;
    X509Ptr caCert, raEncCert, raSigCert;
    // The serving thread reads this and failInfo without the lock, so set both before a request
    // can arrive.
    std::string caps = "POSTPKIOperation\nSHA-256\n";
    // Sent only for the Failure action; a failed issue uses its own fixed value.
    int failInfo = 2;
    // The GetCACert answer: the CA alone, unless in RA mode.
    bool endEntityAsCa = false;

private:
    struct Response {
        int status = 200;
        std::string contentType;
        Bytes body;
        bool silent = false;
        bool empty = false;
    };

    // Requests are handled strictly in turn, so a Silent answer also keeps later clients waiting.
    void Serve()
    {
        while (!m_stop) {
            pollfd watched{m_listener, POLLIN, 0};
            // The short timeout lets the loop notice m_stop even when nobody connects.
            if (poll(&watched, 1, 50) <= 0)
                continue;
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            Handle(fd);
            close(fd);
        }
    }

    // Reads a request head and, for POST, its Content-Length body; 5 s at most.
    static bool ReadRequest(int fd, std::string& head, Bytes& body)
    {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // The four bytes are the blank line that ends the head. With headEnd at 100 and a
            // Content-Length of 50, reading stops at 154 bytes.
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted)
                break;
            pollfd watched{fd, POLLIN, 0};
            if (poll(&watched, 1, 100) <= 0)
                continue;
            char chunk[8192];
            const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
            if (got <= 0)
                break;
            data.append(chunk, static_cast<size_t>(got));
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                const size_t at = data.find("Content-Length: ");
                // A match beyond the head would be body data, so it is ignored and wanted stays
                // zero.
                if (at != std::string::npos && at < headEnd)
                    wanted = std::stoul(data.substr(at + 16));
            }
        }
        // Without a complete head the request is dropped. A body cut short by the deadline or a
        // closed connection is still passed on with the bytes that came.
        if (headEnd == std::string::npos)
            return false;
        head = data.substr(0, headEnd);
        body.assign(data.begin() + static_cast<long>(headEnd) + 4, data.end());
        return true;
    }

    static std::string Parameter(const std::string& query, const std::string& name)
    {
        const std::string key = name + "=";
        size_t at = query.find(key);
        if (at == std::string::npos)
            return "";
        at += key.size();
        // In "operation=GetCACert&message=x" the value starts at 10 and the '&' is at 19, giving
        // nine characters. With no '&' the count becomes huge and substr stops at the end of the
        // string.
        return query.substr(at, query.find('&', at) - at);
    }

    void Handle(int fd)
    {
        std::string head;
        Bytes body;
        if (!ReadRequest(fd, head, body))
            return;
        Seen seen;
        const std::string line = head.substr(0, head.find("\r\n"));
        seen.method = line.substr(0, line.find(' '));
        seen.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        // Without a '?' find returns npos, and npos + 1 wraps to zero, so the whole target is
        // searched.
        const std::string query = seen.target.substr(seen.target.find('?') + 1);
        seen.operation = Parameter(query, "operation");
        Response response;
        if (seen.operation == "GetCACaps") {
            response.contentType = "text/plain";
            response.body.assign(caps.begin(), caps.end());
        } else if (seen.operation == "GetCACert") {
            if (m_raMode) {
                response.contentType = "application/x-x509-ca-ra-cert";
                response.body = CertsOnly({caCert.get(), raEncCert.get(), raSigCert.get()});
            } else {
                response.contentType = "application/x-x509-ca-cert";
                response.body = Der(caCert.get());
            }
        } else if (seen.operation == "PKIOperation") {
            // A POST carries the raw message as its body. A GET carries it as base64 inside the
            // URL, so percent escapes are undone before the base64.
            const Bytes message =
                seen.method == "POST" ? body : Base64Decode(PercentDecode(Parameter(query, "message")));
            seen.decoded = ReadClientMessage(message, Recipient(), RecipientKey(), seen.message);
            response = PkiReply(seen);
        } else {
            response.status = 404;
            response.contentType = "text/plain";
        }
        {
            // Recorded before anything is sent, so a client that has its answer will find the
            // request in SeenRequests. The lock is taken only now because PkiReply locks the same
            // mutex itself.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back(std::move(seen));
        }
        if (response.silent) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
            // Sleeping in small steps lets Stop end the silence early.
            while (!m_stop && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        if (response.empty)
            return;
        std::string reply = "HTTP/1.0 " + std::to_string(response.status) + " Scripted\r\nContent-Type: " +
                            response.contentType + "\r\nContent-Length: " + std::to_string(response.body.size()) +
                            "\r\n\r\n";
        reply.append(response.body.begin(), response.body.end());
        size_t sent = 0;
        while (sent < reply.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client
            // that has hung up from killing the test process with SIGPIPE.
            const ssize_t step = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (step <= 0)
                break;
            sent += static_cast<size_t>(step);
        }
    }

    Response PkiReply(const Seen& seen)
    {
        Action action = Action::Success;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_script.empty()) {
                action = m_script.front();
                m_script.pop_front();
            }
        }
        Response response;
        response.contentType = "application/x-pki-message";
        // Silent and Empty leave before the request is stored, so a later poll with that
        // transaction id finds no request from this message.
        if (action == Action::Silent) {
            response.silent = true;
            return response;
        }
        if (action == Action::Empty) {
            response.empty = true;
            return response;
        }
        const ClientMessage& message = seen.message;
        CertRep rep;
        rep.transId = message.transId;
        rep.recipientNonce = message.senderNonce;
        // The request is kept by transaction id whatever status is sent back, so after a Pending
        // answer a later message with the same id can be issued from it.
        if (message.messageType == "19")
            m_requests[message.transId] = message.inner;
        switch (action) {
        case Action::Pending:
            rep.pkiStatus = "3";
            break;
        case Action::Failure:
            rep.pkiStatus = "2";
            rep.failInfo = std::to_string(failInfo);
            break;
        case Action::WrongNonce:
            rep.pkiStatus = "3";
            // Flipping one bit keeps the length right and makes only the value differ, for example
            // 0x41 becomes 0x40.
            if (!rep.recipientNonce.empty())
                rep.recipientNonce[0] ^= 1;
            break;
        // Success, Status500 and WrongSigner all issue a certificate here.
        default: {
            const Bytes csr = m_requests[message.transId];
            X509Ptr issued = Issue(csr, caCert.get(), caKey.get(), ++m_serial);
            // The content is encrypted to the certificate the client signed with, so its holder
            // can open it.
            if (issued && message.signerCert)
                rep.content = EnvelopeFor(message.signerCert.get(), CertsOnly({issued.get(), caCert.get()}));
            // If nothing was issued, or no envelope could be made, the reply turns into a failure
            // instead of a success without content.
            if (rep.content.empty())
                rep.pkiStatus = "2", rep.failInfo = "2";
            break;
        }
        }
        // Only the signature differs from a normal reply: a fresh key and certificate unrelated to
        // the CA sign it.
        if (action == Action::WrongSigner) {
            EvpPkeyPtr otherKey = NewKey();
            X509Ptr other = MakeCert("Not the CA", otherKey.get(), nullptr, nullptr, true, "", 99);
            response.body = MakeCertRep(rep, other.get(), otherKey.get());
        } else {
            response.body = MakeCertRep(rep, Signer(), SignerKey());
        }
        if (action == Action::Status500)
            response.status = 500;
        return response;
    }

    bool m_raMode;
    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Guards m_script and m_seen, which the test thread and the serving thread share.
    std::mutex m_mutex;
    std::deque<Action> m_script;
    std::vector<Seen> m_seen;
    // Used by the serving thread alone, as is m_serial, so neither needs the lock.
    std::map<std::string, Bytes> m_requests;
    // Incremented before use, so the first certificate gets 101.
    long m_serial = 100;
};

// One HTTP/1.0 GET of target on 127.0.0.1:port, as the driver's caller
// carries it; headers end with the empty line. False without an answer.
inline bool HttpGet(int port, const std::string& target, std::string& headers, Bytes& body)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit applies to each receive and is longer than the four seconds of a Silent answer, so
    // that case ends with the server closing the connection and no head found.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return false;
    }
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data;
    char chunk[8192];
    ssize_t got;
    // The server closes after its reply, and that close marks the end of the body; Content-Length
    // is not consulted.
    while ((got = recv(fd, chunk, sizeof(chunk), 0)) > 0)
        data.append(chunk, static_cast<size_t>(got));
    close(fd);
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    headers = data.substr(0, end + 4);
    body.assign(data.begin() + static_cast<long>(end) + 4, data.end());
    return true;
}

// Carries the driver's requests to the CA on port until it has nothing more
// to send; requests counts the answers it got.
inline long CarryEnrollment(CCertSCEPEnroller& enroller, int port, int& requests)
{
    requests = 0;
    // The limit stops an enroller that never finishes; running out of rounds gives -1, as does a
    // failed exchange, but then requests is 6.
    for (int i = 0; i < 6; ++i) {
        std::string target;
        long rc = enroller.GetRequestData(target);
        if (rc != 0)
            return rc;
        std::string headers;
        Bytes body;
        if (!HttpGet(port, target, headers, body))
            return -1;
        ++requests;
        int delay = 0;
        rc = enroller.ProcessResponse(body.data(), static_cast<unsigned>(body.size()), headers, delay);
        // A delay of -1 with a zero code means the enrollment is done. Any other delay is not
        // waited for, and the next round starts at once.
        if (rc != 0 || delay == -1)
            return rc;
    }
    return -1;
}

struct Pkcs12Content {
    EvpPkeyPtr key;
    X509Ptr cert;
    std::vector<X509Ptr> ca;
};

inline bool ParsePkcs12(const std::vector<unsigned char>& der, const char* password, Pkcs12Content& out)
{
    const unsigned char* cursor = der.data();
    // d2i_PKCS12 moves the pointer it is given, so it gets a separate cursor.
    PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size()));
    if (p12 == nullptr)
        return false;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    const bool parsed = PKCS12_parse(p12, password, &key, &cert, &ca) == 1;
    // The parsed key and certificates are owned by the caller and do not depend on p12, so it can
    // go before they are stored.
    PKCS12_free(p12);
    out.key.reset(key);
    out.cert.reset(cert);
    // Shifting takes each certificate from the front, which keeps their order and passes ownership
    // to out.ca, leaving only the stack to free. For a null stack sk_X509_num returns -1 and the
    // loop is skipped.
    while (sk_X509_num(ca) > 0)
        out.ca.emplace_back(sk_X509_shift(ca));
    sk_X509_free(ca);
    return parsed;
}

// Releases an enrollment record with what was made for it.
inline void FreeEnrollRecord(scep_request_t* request)
{
    if (request == nullptr)
        return;
    // These pointers are read from the record, so the record itself is destroyed last.
    keypair_destroy(request->keyPair);
    X509_free(request->signerCert);
    X509_REQ_free(request->pkcs10);
    PKCS7_free(request->replyContent);
    scep_request_destroy(request);
}

} // namespace sceptest

/*
 * Plays a text script of IKEv2 authentication requests against a peer and logs what comes back.
 * LoadIkev2Script turns each line into an Ikev2Step; Start then enters runFrom, which handles
 * steps until one has to wait for a timer or an answer. The timer callback or OnAnswer calls
 * runFrom again, with m_next holding the place in between. The status of an auth-complete answer
 * is kept until the steps run out, and only then handed to m_done. Answers must arrive after the
 * send call has returned, because m_waiting is set only then.
 */
#include "agent-sim/AgentIkev2.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CIpcMessage.h"
#include "ipc/UserAuthenticationTlv.h"

namespace {
// Lets a caller store the message and return false in one expression.
bool Fail(std::string& error, const std::string& text)
{
    error = text;
    return false;
}

// Words are split at white space, so an empty one cannot be written directly; a lone "-" stands
// for it.
std::string Word(const std::string& word)
{
    return word == "-" ? std::string() : word;
}

// Hex text as bytes; false when it is not an even run of hex digits.
bool FromHex(const std::string& hex, std::string& bytes)
{
    // Checking the digits first keeps std::stoul from throwing below or accepting a sign or an
    // "0x" prefix. Empty text is refused too. "0aff" gives the two bytes 0x0A and 0xFF.
    if (hex.empty() || hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return true;
}

// Appends at most one step; blank lines and lines whose first word starts with # succeed without
// adding any. Numbers that std::stoul rejects leave as exceptions, which LoadIkev2Script turns
// into an error.
bool ParseLine(const std::string& line, std::vector<Ikev2Step>& steps, std::string& error)
{
    std::istringstream in(line);
    std::string command;
    if (!(in >> command) || command[0] == '#')
        return true;
    Ikev2Step step;
    // A prefix rather than a command: the next word is the real command, and runFrom will go on
    // after sending it without waiting for the answer.
    if (command == "nowait") {
        step.awaitAnswer = false;
        if (!(in >> command))
            return Fail(error, "nowait without a request: " + line);
    }
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(Word(word));
    if (command == "agg-auth" && words.size() == 1) {
        step.kind = Ikev2Step::AGG_AUTH;
        step.text = words[0];
    } else if (command == "eap" && words.size() == 4) {
        step.kind = Ikev2Step::EAP;
        step.words = words;
    } else if (command == "auth-complete" && (words.size() == 1 || words.size() == 2)) {
        step.kind = Ikev2Step::AUTH_COMPLETE;
        step.words = words;
        // sendStep reads both words by index, so a missing second one is filled with an empty
        // string.
        step.words.resize(2);
    } else if (command == "auth-complete-full" && words.size() >= 6) {
        step.kind = Ikev2Step::AUTH_COMPLETE_FULL;
        step.words.assign(words.begin(), words.begin() + 6);
        // Words from the seventh on are joined with single spaces into one text, so "a   b" in the
        // script is sent as "a b".
        for (size_t i = 6; i < words.size(); ++i)
            step.text += (i > 6 ? " " : "") + words[i];
    } else if (command == "cert-thumbprint" && words.empty()) {
        step.kind = Ikev2Step::CERT_THUMBPRINT;
    } else if (command == "agg-cert-thumbprint" && words.empty()) {
        step.kind = Ikev2Step::AGG_CERT_THUMBPRINT;
    } else if (command == "cert-sign" && (words.size() == 2 || words.size() == 3) && FromHex(words[1], step.text)) {
        step.kind = Ikev2Step::CERT_SIGN;
        step.words = {words[0], words.size() == 3 ? words[2] : std::string()};
        // The value is dropped on purpose: converting it here makes a bad number fail while
        // loading instead of in the middle of a run, when sendStep converts it again.
        std::stoul(words[0]);
    } else if (command == "server-cert" && words.size() == 2) {
        step.kind = Ikev2Step::SERVER_CERT;
        step.words = {words[0]};
        step.text = words[1];
    } else if (command == "state" && words.size() == 1 && std::stoul(words[0]) <= 9) {
        step.kind = Ikev2Step::STATE;
        // For this kind of step, ms carries the state number and not a time.
        step.ms = static_cast<unsigned>(std::stoul(words[0]));
        step.awaitAnswer = false;
    } else if (command == "dnldr-args" && words.empty()) {
        step.kind = Ikev2Step::DNLDR_ARGS;
        step.awaitAnswer = false;
    } else if (command == "wait" && words.size() == 1) {
        step.kind = Ikev2Step::WAIT;
        step.ms = static_cast<unsigned>(std::stoul(words[0]));
        step.awaitAnswer = false;
    } else {
        return Fail(error, "bad IKEv2 script line: " + line);
    }
    steps.push_back(step);
    return true;
}

// A secret as the log shows it.
std::string Secret(const char* key, const std::string& value)
{
    // Length and digest let a test compare the value without the log holding it. The leading comma
    // lets the result be appended to fields already written.
    return std::string(",\"") + key + "Length\":" + std::to_string(value.size()) + ",\"" + key +
           "Digest\":\"" + FrameLog::Sha256Hex(value) + "\"";
}

// The document's kind, from the type attribute of its root element.
std::string DocumentType(const std::string& document)
{
    const size_t root = document.find("<config-auth");
    if (root == std::string::npos)
        return {};
    const size_t end = document.find('>', root);
    const size_t type = document.find(" type=\"", root);
    // A type attribute found beyond the root tag's closing bracket belongs to some later element
    // and does not count.
    if (type == std::string::npos || type > end)
        return {};
    // Skips the 7 characters of the search text, so type="auth-reply" in the root tag yields
    // auth-reply.
    const size_t from = type + 7;
    const size_t to = document.find('"', from);
    return to == std::string::npos ? std::string() : document.substr(from, to - from);
}

std::string Hex(long status)
{
    char text[24];
    // Narrowing to 32 bits first keeps a negative status short where long has 64 bits: -1 is shown
    // as 0xFFFFFFFF, not as sixteen digits.
    std::snprintf(text, sizeof(text), "0x%" PRIX64, static_cast<uint64_t>(static_cast<uint32_t>(status)));
    return text;
}
} // namespace

// Stops at the first bad line. Steps parsed before it stay in steps, so the list is complete only
// when this returns true.
bool LoadIkev2Script(const std::string& path, std::vector<Ikev2Step>& steps, std::string& error)
{
    std::ifstream in(path);
    if (!in)
        return Fail(error, "cannot read the IKEv2 script " + path);
    for (std::string line; std::getline(in, line);) {
        try {
            if (!ParseLine(line, steps, error))
                return false;
        } catch (const std::exception&) {
            return Fail(error, "bad number in the IKEv2 script line: " + line);
        }
    }
    return true;
}

AgentIkev2::AgentIkev2(const std::vector<Ikev2Step>& steps, FrameLog& log, CryptFactory crypt, Send send,
                       Schedule schedule, std::function<void(long status)> done)
    : m_steps(steps), m_log(log), m_crypt(crypt), m_send(std::move(send)), m_schedule(std::move(schedule)),
      m_done(std::move(done))
{
}

void AgentIkev2::Start(uint32_t peer)
{
    m_peer = peer;
    m_log.Event("ikev2-start", peer, "\"steps\":" + std::to_string(m_steps.size()));
    runFrom(0);
}

// Runs steps from index until one has to wait, a send fails or the script ends. m_next moves past
// a step before the step is handled, so resuming at m_next never repeats it.
void AgentIkev2::runFrom(size_t index)
{
    m_waiting = false;
    for (m_next = index; m_next < m_steps.size();) {
        const Ikev2Step& step = m_steps[m_next++];
        if (step.kind == Ikev2Step::WAIT) {
            // The timer returns to the position captured here. m_waiting stays false meanwhile, so
            // an answer other than auth-complete is logged without advancing the script.
            const size_t resume = m_next;
            m_schedule(step.ms, [this, resume] { runFrom(resume); });
            return;
        }
        if (step.kind == Ikev2Step::DNLDR_ARGS) {
            if (m_askDownloaderArgs)
                m_askDownloaderArgs();
            continue;
        }
        if (step.kind == Ikev2Step::STATE) {
            if (m_reportState)
                m_reportState(step.ms);
            continue;
        }
        // The run ends here when the step's file cannot be read; m_done is not called on this
        // path.
        if (!sendStep(step))
            return;
        if (step.awaitAnswer) {
            m_waiting = true;
            return;
        }
    }
    // Reached with the steps used up. If the last of three steps is a nowait auth-complete,
    // m_completed is still false the first time; its answer then calls runFrom(3), which skips the
    // loop and reports. Clearing the flag first keeps one answer from being reported twice.
    if (m_completed) {
        m_completed = false;
        m_done(m_completeStatus);
    }
}

bool AgentIkev2::sendStep(const Ikev2Step& step)
{
    // The document or chain the step names.
    std::string document;
    // Read when the step runs, not when the script is loaded, so the file may be written in
    // between.
    if (step.kind == Ikev2Step::AGG_AUTH || step.kind == Ikev2Step::SERVER_CERT) {
        std::ifstream in(step.text, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        document = text.str();
        // Copying an empty file sets the failure flag on text and not on in, hence the separate
        // check for an empty document.
        if (!in || document.empty()) {
            m_log.Event("failure", m_peer, "\"what\":" + FrameLog::Quote("cannot read " + step.text) + ",\"result\":0");
            return false;
        }
    }
    const std::vector<std::string>& w = step.words;
    const auto bytes = [](const std::string& text) { return std::vector<unsigned char>(text.begin(), text.end()); };
    // The callback holds references to locals of this method, so m_send has to call it before
    // returning.
    m_send([&](UserAuthenticationTlv& request) -> long {
        switch (step.kind) {
        case Ikev2Step::AGG_AUTH:
            return request.SetAggAuthRequest(document);
        case Ikev2Step::EAP:
            return request.SetEapCredentialsRequest(w[0], w[1], w[2], w[3]);
        case Ikev2Step::AUTH_COMPLETE:
            return request.SetAuthCompleteRequest(w[0], w[1]);
        case Ikev2Step::AUTH_COMPLETE_FULL:
            return request.SetAuthCompleteRequest(w[0], w[1], {0x01, 0x02}, w[2], w[3], w[4], w[5], step.text);
        case Ikev2Step::CERT_THUMBPRINT:
            return request.SetCertThumbprintRequest(USER_AUTH_METHOD_IKE_RSA);
        case Ikev2Step::AGG_CERT_THUMBPRINT:
            return request.SetAggAuthCertThumbprintRequest();
        case Ikev2Step::CERT_SIGN:
            // Without a thumbprint in the script, the one from the last cert-thumbprint answer is
            // used, so that request must have been answered earlier.
            return request.SetCertSigningRequest(w[1].empty() ? m_offeredThumbprint : w[1], 0, bytes(step.text),
                                                 static_cast<unsigned>(std::stoul(w[0])));
        case Ikev2Step::SERVER_CERT:
            return request.SetServerCertRequest(w[0], bytes(document));
        // Waits, states and downloader arguments are handled in runFrom and do not get here.
        default:
            return 0;
        }
    });
    return true;
}

// Logs one answer and moves the script on. An answer that cannot be parsed is logged as a failure
// and leaves the script where it was.
void AgentIkev2::OnAnswer(CIpcMessage& frame)
{
    long rc = 0;
    const UserAuthenticationTlv answer(rc, frame, m_crypt);
    UserAuthenticationTlv::USERAUTHTYPE type{};
    if (rc == 0)
        rc = answer.getUserAuthType(type);
    if (rc != 0) {
        m_log.Event("failure", m_peer, "\"what\":\"user-auth answer\",\"result\":" + std::to_string(rc));
        return;
    }
    std::string fields = "\"type\":" + std::to_string(type);
    long status = 0;
    // An answer with a status code is logged by that code alone; the type-specific fields are read
    // only when there is none.
    const bool hasStatus = answer.getStatusCode(status) == 0;
    if (hasStatus)
        fields += ",\"status\":\"" + Hex(status) + "\"";
    if (type == UserAuthenticationTlv::USER_AUTH_TYPE_AGG_AUTH && !hasStatus) {
        std::string document;
        bool withCert = false;
        bool bannerAccepted = false;
        bool withSecond = false;
        if (answer.GetAggAuthResponse(document, withCert, bannerAccepted, withSecond) == 0)
            fields += ",\"docType\":" + FrameLog::Quote(DocumentType(document)) + Secret("doc", document) +
                      ",\"clientCert\":" + (withCert ? "true" : "false") +
                      ",\"bannerAccepted\":" + (bannerAccepted ? "true" : "false") +
                      ",\"secondCert\":" + (withSecond ? "true" : "false");
    } else if (type == UserAuthenticationTlv::USER_AUTH_TYPE_EAP_CREDENTIALS && !hasStatus) {
        std::string identity;
        std::string password;
        if (answer.GetEapCredentialsResponse(identity, password) == 0)
            fields += ",\"identity\":" + FrameLog::Quote(identity) + Secret("password", password);
    } else if (!hasStatus) {
        fields += certFields(answer, type);
    }
    m_log.Event("user-auth-answer", m_peer, fields);

    // Resumes even when no step is waiting, so a nowait auth-complete still finishes the run. The
    // result is stored first because runFrom reports it, after any steps that remain.
    if (type == UserAuthenticationTlv::USER_AUTH_TYPE_AUTH_COMPLETE) {
        m_completed = true;
        m_completeStatus = status;
        runFrom(m_next);
        return;
    }
    if (m_waiting)
        runFrom(m_next);
}

// The certificate an answer names by its thumbprint, and a signature in hex:
// neither is secret, and the log is how a test checks the signature.
std::string AgentIkev2::certFields(const UserAuthenticationTlv& answer, int type)
{
    CCertificateInfoTlv info;
    std::vector<unsigned char> signature;
    long rc = 0;
    if (type == UserAuthenticationTlv::USER_AUTH_TYPE_CERT_THUMBPRINT)
        rc = answer.GetCertThumbprintResponse(info);
    else if (type == UserAuthenticationTlv::USER_AUTH_TYPE_AGG_AUTH_CERT_THUMBPRINT)
        rc = answer.GetAggAuthCertThumbprintResponse(info);
    else if (type == UserAuthenticationTlv::USER_AUTH_TYPE_CERT_SIGNING)
        rc = answer.GetCertSigningResponse(signature, info);
    else
        return {};
    std::string thumbprint;
    // Either failure, in reading the answer or its thumbprint, is logged as one unreadable field
    // with the code.
    if (rc == 0)
        rc = info.GetThumbprint(thumbprint);
    if (rc != 0)
        return ",\"unreadable\":" + std::to_string(rc);
    // Only this type is remembered for later cert-sign steps; a thumbprint from the aggregate
    // variant is just logged.
    if (type == UserAuthenticationTlv::USER_AUTH_TYPE_CERT_THUMBPRINT)
        m_offeredThumbprint = thumbprint;
    std::string fields = ",\"thumbprint\":" + FrameLog::Quote(thumbprint);
    if (type == UserAuthenticationTlv::USER_AUTH_TYPE_CERT_SIGNING)
        fields += ",\"signature\":\"" + FrameLog::Hex(signature.data(), signature.size()) + "\"";
    return fields;
}

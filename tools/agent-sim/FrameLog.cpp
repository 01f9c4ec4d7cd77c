/*
 * Writes traffic records as JSON, one object to a line. Frame and Event both open their line with
 * head(), which takes the next sequence number and the elapsed time, add their own keys, close the
 * brace and hand the text to write(). Frame also walks the attributes of the message body, and the
 * message id decides whether their values appear or just their lengths. The static helpers keep no
 * state, while the sequence number and start time belong to the log object.
 */
#include "agent-sim/FrameLog.h"

#include <openssl/evp.h>

#include <cinttypes>

#include "foundation/CStringUtils.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CTLV.h"

namespace {
// Gives the body's attributes as a JSON array, or the bare word null when SetTLV reports an error,
// so the "attrs" key has a valid value either way. An empty body skips the parse.
std::string Attributes(const CIpcMessage& frame, bool withValues)
{
    CTLV body;
    if (frame.bodyLength != 0 && body.SetTLV(frame.body(), frame.bodyLength) != 0)
        return "null";
    std::string text = "[";
    for (unsigned i = 0; i < body.GetAttributeCount(); ++i) {
        unsigned short type = 0;
        unsigned short length = 0;
        const unsigned char* view = nullptr;
        unsigned char basicBytes[2] = {};
        const bool basic = body.IsBasicValue(i);
        // A basic attribute comes back as a number, not as a view of bytes. It is split high byte
        // first so both kinds share the hex path: 0x1234 is logged as length 2, hex "1234".
        if (basic) {
            unsigned short value = 0;
            body.GetAttribute(i, type, value);
            basicBytes[0] = static_cast<unsigned char>(value >> 8);
            basicBytes[1] = static_cast<unsigned char>(value);
            view = basicBytes;
            length = 2;
        } else {
            body.GetAttribute(i, type, length, &view);
        }
        char head[96];
        std::snprintf(head, sizeof(head), "%s{\"t\":%u,\"basic\":%s,\"len\":%u", i == 0 ? "" : ",",
                      static_cast<unsigned>(type), basic ? "true" : "false", static_cast<unsigned>(length));
        text += head;
        // Type and length are logged even when the value is withheld.
        if (withValues && view != nullptr)
            text += ",\"hex\":\"" + FrameLog::Hex(view, length) + "\"";
        text += "}";
    }
    return text + "]";
}
} // namespace

std::string FrameLog::Hex(const unsigned char* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

std::string FrameLog::Sha256Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return Hex(digest, length);
}

// Ids not named here fall to the default and have their values logged, so a new message that
// carries a secret must be added to this list.
bool FrameLog::CarriesCredentials(unsigned messageId)
{
    switch (messageId) {
    case IPC_MSG_STARTPARMS:
    case IPC_MSG_PROXYAUTH:
    case IPC_MSG_CONNECTIFCDATA:
    case IPC_MSG_USER_AUTHENTICATION:
    case IPC_MSG_DOWNLOADER_ARGS:
    case IPC_MSG_SCEP:
    case IPC_MSG_KEY_EXCHANGE:
    case IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN:
        return true;
    default:
        return false;
    }
}

std::string FrameLog::Quote(const std::string& text)
{
    std::string quoted = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Bytes outside printable ASCII as code points, so any name gives valid JSON.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

// Leaves the object open for the caller to finish. Each call uses up a number, starting at 1, so
// call it once per line written or the sequence shows a gap.
std::string FrameLog::head()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
    char text[64];
    std::snprintf(text, sizeof(text), "{\"seq\":%" PRIu64 ",\"ms\":%lld", ++m_sequence,
                  static_cast<long long>(ms.count()));
    return text;
}

void FrameLog::write(const std::string& line)
{
    std::fputs(line.c_str(), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

void FrameLog::Frame(bool sent, const CIpcMessage& frame, uint32_t peer, const std::string& app)
{
    char fields[256];
    std::snprintf(fields, sizeof(fields),
                  ",\"id\":%u,\"name\":\"%s\",\"type\":%u,\"response\":%s,\"cookie\":\"%016" PRIx64
                  "\",\"requestId\":%u,\"peerId\":%u,\"headerLength\":%u,\"bodyLength\":%u,\"attrs\":",
                  static_cast<unsigned>(frame.messageId),
                  CStringUtils::IpcMessageIdToString(static_cast<IPC_MESSAGE_ID>(frame.messageId), true).c_str(),
                  static_cast<unsigned>(frame.messageType()), frame.isResponse() ? "true" : "false",
                  frame.responseCookie, frame.requestId, frame.peerId, static_cast<unsigned>(frame.headerLength),
                  static_cast<unsigned>(frame.bodyLength));
    // The app name goes through Quote and the attributes are appended as strings, because neither
    // has a length that would suit the fixed buffer above.
    write(head() + ",\"dir\":\"" + (sent ? "out" : "in") + "\",\"peer\":" + std::to_string(peer) +
          ",\"app\":" + Quote(app) + fields + Attributes(frame, !CarriesCredentials(frame.messageId)) + "}");
}

void FrameLog::Event(const char* name, uint32_t peer, const std::string& fields)
{
    std::string line = head() + ",\"event\":" + Quote(name) + ",\"peer\":" + std::to_string(peer);
    if (!fields.empty())
        line += "," + fields;
    write(line + "}");
}

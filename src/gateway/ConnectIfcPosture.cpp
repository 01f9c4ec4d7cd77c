// The posture wait: polling the gateway's wait page with the posture token
// until the gateway accepts the scan, the posture module signals, the time
// allowed for the module's state runs out or the connect thread is stopped;
// and the request that asks the gateway to skip the scan.
#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "gateway/ConnectIfc.h"
#include "http/CTransport.h"
#include "net/CHttpHeader.h"

// Limits of the posture wait in milliseconds, indexed by StateIndex; the last entry serves a wait
// without the library and a state it doesn't know. checkQDKTokenValidity sends the token as a
// cookie and polls in rounds until a redirect, the module's event, a cancel or the limit ends the
// wait, with pause() between rounds. The loop divides an entry by 1000, so 300000 allows a count
// of 300. doQDKBypass shares the transport, the cookie name and the token check, but sends a
// single request.
const uint64_t ConnectIfc::sm_QDKApiStateTimeoutValues[4] = {300000, 14400000, 1200000, 540000};
const long ConnectIfc::POSTURE_WAIT_CANCELLED = CTRANSPORT_ERROR_USER_CANCELED;

namespace {
constexpr unsigned kPollPauseMs = 1000;
constexpr unsigned kFailedPollPauseMs = 5000;
constexpr long long kPauseSliceMs = 100;
constexpr int kPostureTimeout = 30;
// Doubles as the last index of the wait table, so a change to the table's size has to be matched
// here.
constexpr size_t kNoPostureLibraryState = 3;
const char* const kCookieHeader = "Cookie";
const char* const kBypassURL = "/+VLTRE+/prelvik/scan.xml";
const std::string kTokenCookie = "prelvik=";

// Shortens the real pauses but not the count: with a divisor of 10 a round sleeps 100 ms and still
// counts as one second. It must not be 0, since pause() divides by it.
unsigned g_pauseDivisor = 1;

// The state's index into the wait table; an unknown state gets the last entry.
size_t StateIndex(QDKApiStateType state)
{
    // The result lies between 0 and 3, so it can index the four-entry table without another check.
    return state < kNoPostureLibraryState ? static_cast<size_t>(state) : kNoPostureLibraryState;
}
} // namespace

#ifdef HVX_TEST_HOOKS
void ConnectIfc::SetPauseDivisorForTest(unsigned divisor) { g_pauseDivisor = divisor == 0 ? 1 : divisor; }
#endif

// Returns true when the whole time has passed and false when the wait should end. The abort flag
// is read before the clock, so even a pause of 0 ms notices a stop.
bool ConnectIfc::pause(unsigned milliseconds)
{
    // In slices, so that the owner's stop or cancel flag ends the pause soon.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds / g_pauseDivisor);
    for (;;) {
        if (isAbortRequested())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        // The last slice is cut to what is left: 250 ms pass as about 100, 100 and 50. The end is
        // a fixed point on the steady clock, so slices that run long don't add up and a change of
        // the system time has no effect.
        const unsigned slice = static_cast<unsigned>(std::min<long long>(left, kPauseSliceMs));
        // Without a cancel event the abort flag alone can end the pause, so a stop is noticed
        // after about one slice.
        if (m_pCancelEvent == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            continue;
        }
        const long rc = m_pCancelEvent->WaitEvent(slice);
        if (rc == EVENT_ERROR_WAIT_TIMEOUT)
            continue;
        if (rc == 0) {
            // Waiting took the signal; its owner still has to see it.
            m_pCancelEvent->SetEvent();
            return false;
        }
        // A failing wait may return at once; sleeping the slice here keeps the loop from spinning
        // until the end time.
        HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
}

// Blocks the calling thread for as long as the wait lasts. A result of 0 doesn't by itself mean an
// accepted token: the response type tells acceptance from a fired event, and the early return for
// prompts gives 0 as well.
long ConnectIfc::checkQDKTokenValidity(ConnectIfcData& data)
{
    HVX_LOG_DEBUG('I', "Checking QDK token for validity.");
    const bool useLibrary = data.getUseQdkApi();
    size_t state = useLibrary ? StateIndex(data.getQDKApiState()) : kNoPostureLibraryState;
    const Operation savedOpcode = data.getOpcode();
    // This return comes before anything in data is changed, so response type, opcode and last
    // error keep the values the caller had.
    if (useLibrary && !data.getUserPromptDisplayed() && data.getVerifyQDKTokenOnly() == 0) {
        HVX_LOG_DEBUG('I', "Displaying user credential prompts while the QDK scan is running.");
        return 0;
    }
    // Failure is the preset answer; the paths below overwrite it when the gateway or the module
    // has said something else.
    data.setResponseType(RESPONSE_FAILED);
    if (m_httpNotAllowed)
        return CONNECTIFC_ERROR_HTTPS_NOT_ALLOWED;

    long rc = 0;
    bool cookieAdded = false;
    // Exits from here on go through this lambda, which takes the posture cookie off the transport
    // again, restores the opcode and records the last error. The flag matters: without it an early
    // exit would remove a Cookie header that this method didn't add.
    const auto finish = [&](long result) {
        if (cookieAdded && m_transport)
            m_transport->RemoveLastFromRequestHeader(kCookieHeader);
        data.setOpcode(savedOpcode);
        data.setLastError(TranslateStatusCode(result), result, false);
        return result;
    };
    if (!m_transport)
        return finish(CONNECTIFC_ERROR_NOT_INITIALIZED);
    if (m_state == STATE_AUTHENTICATED)
        return finish(CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED);
    if (!data.hasHost())
        return finish(CONNECTIFC_ERROR_HOST_NOT_SPECIFIED);
    if (!data.hasQDKToken())
        return finish(CONNECTIFC_ERROR_NEED_QDK_DATA);
    if (!peerIsGateway(data))
        return finish(CONNECTIFC_ERROR_HOST_CHANGED);
    if (data.m_qdkToken.empty())
        return finish(CONNECTIFC_ERROR_NEED_QDK_DATA);
    // In a Cookie header a ';' starts another cookie and a line break another header, so such a
    // token could change the request.
    if (!IsHeaderValueSafe(data.m_qdkToken, true)) {
        HVX_LOG_RC('E', "ConnectIfc::IsHeaderValueSafe", CONNECTIFC_ERROR_QDK_TOKEN_INVALID,
                   "The posture token holds a line break, NUL or ';'; it is not sent.");
        return finish(CONNECTIFC_ERROR_QDK_TOKEN_INVALID);
    }

    // The connection is verified against the gateway's name, and the wait
    // carries the posture cookie: a wait page on another host gets neither.
    if ((rc = checkTargetHost(data, data.getQDKWaitUrl(),
                              "The posture wait URL names another host; it is not polled.")) != 0)
        return finish(rc);
    if ((rc = m_transport->SetPeerURL(data.getQDKWaitUrl(), false)) != 0) {
        HVX_LOG_ERROR("CTransport::setPeerURL", rc);
        return finish(rc);
    }
    if ((rc = replaceHeader("X-Corvane-Version", "1")) != 0)
        return finish(rc);
    if (!data.m_aggAuthFlag.empty() && (rc = replaceHeader("X-Aggregate-Auth", data.m_aggAuthFlag)) != 0)
        return finish(rc);
    {
        // The block ends the life of this copy of the token before the long wait starts; from then
        // on the transport's header carries it.
        SecureString<std::string> cookie(kTokenCookie);
        cookie += data.m_qdkToken;
        if ((rc = m_transport->AddRequestHeader(kCookieHeader, cookie, false)) != 0) {
            HVX_LOG_ERROR("CTransport::AddRequestHeader", rc);
            return finish(rc);
        }
        // Set after the header was accepted, so that finish() removes exactly one header.
        cookieAdded = true;
    }
    const int timeout = kPostureTimeout;
    if ((rc = m_transport->SetConnectTimeout(timeout)) != 0 || (rc = m_transport->SetSendTimeout(timeout)) != 0 ||
        (rc = m_transport->SetReceiveTimeout(timeout)) != 0) {
        HVX_LOG_ERROR("CTransport::SetTimeout", rc);
        return finish(rc);
    }

    data.setOpcode(OPERATION_GET);
    // Stays true while the loop runs. The loop can be left by a break or by the return inside it,
    // and both ways clear the flag; a new exit has to do the same.
    m_tokenCheckActive = true;
    HVX_LOG_DEBUG('I', "Waiting for QDK token validity result.");
    uint64_t count = 0;
    bool leftEarly = false;
    bool cancelled = false;
    // The count stands for seconds of pausing, not for time on the clock: the time spent in
    // requests isn't included, so the wait can last longer than the table says. The limit is
    // looked up anew in each round because the state can change.
    while (count < sm_QDKApiStateTimeoutValues[state] / 1000) {
        if (useLibrary) {
            if (!data.isQdkApiInitialized()) {
                HVX_LOG_DEBUG('E', "QDK isn't loaded. Setting token to invalid.");
                m_tokenCheckActive = false;
                return finish(CONNECTIFC_ERROR_QDK_TOKEN_INVALID);
            }
            // A new state starts with its full allowance. After 200 rounds in state 0, a change to
            // state 1 sets the count to 0 against a limit of 14400.
            const size_t now = StateIndex(data.getQDKApiState());
            if (now != state) {
                state = now;
                count = 0;
            }
        }
        // With the library, the gateway isn't asked before the scan has finished; the rounds until
        // then just watch the state. Without it, each round asks.
        if (!useLibrary || state == QDK_API_STATE_SCAN_FINISHED) {
            populateStrapHeader(data.m_strapPubKey, data.m_strapDHPubKey);
            rc = m_transport->SendRequest();
            if (rc != 0) {
                HVX_LOG_ERROR("CTransport::SendRequest", rc);
                // A failed poll doesn't end the wait. It pauses five seconds, counts five and
                // skips the event check of this round; rc keeps the error for the end of the loop.
                if (!pause(kFailedPollPauseMs)) {
                    cancelled = true;
                    break;
                }
                count += kFailedPollPauseMs / 1000;
                continue;
            }
            std::string certFailed;
            // This answer changes the response type but not the loop: polling goes on, and a later
            // redirect or event replaces the type.
            if (getCookie(COOKIE_CLIENT_CERT_AUTH_FAILED, certFailed) && certFailed == "1")
                data.setResponseType(RESPONSE_REQUEST_CLIENT_CERT);
            const CHttpHeaderResponse& header = m_transport->GetResponseHeader();
            // The redirect is the sign of acceptance. It isn't followed here; the answering URL
            // and the location are stored in data for the caller.
            if (header.isRedirectFound()) {
                data.setQDKTokenVerified();
                data.setResponseType(RESPONSE_QDK_TOKEN_VALID);
                data.setRequestURL(m_transport->GetPeerURL());
                data.setRequestLocation(header.getLocation());
                leftEarly = true;
                break;
            }
        }
        CCEvent* event = data.getQDKEvent();
        // A wait of 0 only tests the event. The fired flag is checked first, so an event that was
        // already reported doesn't end a later wait. As the poll comes earlier in the round, a
        // redirect wins over an event.
        if (!data.hasQDKEventFired() && !useLibrary && event != nullptr && event->WaitEvent(0) == 0) {
            data.setQDKEventFired();
            data.setResponseType(RESPONSE_QDK_EVENT_FIRED);
            leftEarly = true;
            break;
        }
        if (!pause(kPollPauseMs)) {
            cancelled = true;
            break;
        }
        ++count;
    }
    m_tokenCheckActive = false;

    if (cancelled) {
        HVX_LOG_RC('W', "ConnectIfc::checkQDKTokenValidity", POSTURE_WAIT_CANCELLED,
                   "The wait for the QDK token validity result was cancelled.");
        return finish(POSTURE_WAIT_CANCELLED);
    }
    if (!leftEarly) {
        HVX_LOG_DEBUG('I', "QDK token validity check completed.");
        // Steps of one reach the limit exactly, which means the token was never accepted. A failed
        // poll's step of five can pass it, for example 298 + 5 = 303 against 300, and then rc
        // still holds that send's error.
        const uint64_t limit = sm_QDKApiStateTimeoutValues[state] / 1000;
        return finish(count == limit ? CONNECTIFC_ERROR_QDK_TOKEN_INVALID : rc);
    }
    // After an event this turns the transport from the wait page back to the request URL. After a
    // redirect the request URL was just taken from the transport, so the peer stays the same.
    if ((rc = m_transport->SetPeerURL(data.getRequestURL(), false)) != 0)
        HVX_LOG_ERROR("CTransport::setPeerURL", rc);
    HVX_LOG_DEBUG('I', "%s", data.isQDKTokenVerified() ? "QDK Token is now valid" : "QDK Event Fired");
    return finish(0);
}

// The outcome is in the response type. The return value and the last error report the missing
// transport or the removal of the cookie header, so 0 can come with a failed response.
long ConnectIfc::doQDKBypass(ConnectIfcData& data)
{
    data.setResponseType(RESPONSE_FAILED);
    if (!m_transport) {
        data.setLastError(TranslateStatusCode(CONNECTIFC_ERROR_NOT_INITIALIZED), CONNECTIFC_ERROR_NOT_INITIALIZED,
                          false);
        return CONNECTIFC_ERROR_NOT_INITIALIZED;
    }
    // IPsec has to be idle and SSL connected; another protocol type isn't held to a state.
    const bool stateFits = data.m_protocolType == PROTOCOL_TYPE_IPSEC ? m_state == STATE_IDLE
                           : data.m_protocolType == PROTOCOL_TYPE_SSL ? m_state == STATE_CONNECTED
                                                                      : true;
    bool cookieAdded = false;
    if (data.hasHost() && stateFits) {
        // The transport gets its peer URL before the gateway check below, and the chosen address
        // unless it is zero.
        if (data.m_protocolType == PROTOCOL_TYPE_IPSEC) {
            if (const long rc = m_transport->SetPeerURL(data.getRequestURL(), true))
                HVX_LOG_ERROR("CTransport::setPeerURL", rc);
            m_transport->CachePeerURLAsOrigURL();
            if (!ChosenPeerAddress(data).isZero())
                m_transport->SetPeerAddress(ChosenPeerAddress(data));
        }
        long rc = 0;
        if (peerIsGateway(data)) {
            if ((rc = m_transport->SetUseHttpGet(false)) != 0) {
                HVX_LOG_ERROR("CTransport::SetUseHttpGet", rc);
            } else {
                SecureString<std::string> request = getRequestStringFromCredentials(data, "\n", 0);
                rc = m_transport->SetRequestString(request);
                if (rc != 0)
                    HVX_LOG_ERROR("CTransport::SetRequestString", rc);
            }
        }
        // An empty or unfit token means that nothing is sent and the response type stays at
        // failure.
        const bool tokenUsable = !data.m_qdkToken.empty() && IsHeaderValueSafe(data.m_qdkToken, true);
        if (rc == 0 && peerIsGateway(data) && tokenUsable) {
            SecureString<std::string> cookie(kTokenCookie);
            cookie += data.m_qdkToken;
            // The URL is set before the cookie is added, so a refused URL leaves no header to
            // remove.
            if ((rc = m_transport->SetPeerURL(kBypassURL, false)) != 0) {
                HVX_LOG_ERROR("CTransport::setPeerURL", rc);
            } else if ((rc = m_transport->AddRequestHeader(kCookieHeader, cookie, false)) != 0) {
                HVX_LOG_ERROR("CTransport::AddRequestHeader", rc);
            } else {
                cookieAdded = true;
                m_transport->SetClientCert(nullptr);
                populateStrapHeader(data.m_strapPubKey, data.m_strapDHPubKey);
                rc = m_transport->SendRequest();
                if (rc != 0) {
                    HVX_LOG_ERROR("CTransport::SendRequest", rc);
                    data.setResponseType(RESPONSE_HOST_UNREACHABLE);
                } else if (m_transport->GetResponseHeader().isOk()) {
                    data.setResponseType(RESPONSE_QDK_BYPASS_SUCCESS);
                    HVX_LOG_DEBUG('I', "QDK bypassed");
                } else {
                    data.setResponseType(RESPONSE_HOST_UNREACHABLE);
                }
            }
        }
    }
    const long result = cookieAdded ? m_transport->RemoveLastFromRequestHeader(kCookieHeader) : 0;
    data.setLastError(TranslateStatusCode(result), result, false);
    return result;
}

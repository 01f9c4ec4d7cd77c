/*
 * Reads passcodes and tokencodes from a software token library through a table of function
 * pointers, using either its token service or an older interface. Generating codes stores the PIN,
 * reads the codes and, if the passcode was handed out recently, moves the token's clock on or
 * waits until an unused one appears. The current code can then be fetched, or the next one, which
 * may need further readings. Each reading opens and closes its own library session. The record of
 * handed-out passcodes is shared by the objects of this class under a lock, while the clock offset
 * belongs to one object.
 */
#include "gateway/CRSASecurIDSDI.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/SysUtils.h"
#include "foundation/qrn_select.h"

namespace {

// How long a handed-out passcode stays unusable, and how far the search for
// an unused one may move the token's clock.
constexpr int64_t kReuseWindowSeconds = 61;
constexpr int64_t kSearchWindowSeconds = 130;
constexpr uint32_t kClockStepSeconds = 60;
// Ten seconds longer than one clock step, so the wait for a next code spans a whole step.
constexpr int64_t kNextCodeWaitSeconds = 70;
constexpr unsigned int kReadingPauseMs = 1000;
constexpr unsigned int kNextCodePauseMs = 2000;
// Byte offsets of the two tokencode texts in the older interface's record; the current one has at
// most 76 - 56 = 20 bytes.
constexpr size_t kCurrentTokencodeAt = 56;
constexpr size_t kNextTokencodeAt = 76;

RSASecurIDEntryPoints g_entryPoints; // filled only by tests
CManualLock g_entryPointsLock;
// Null here and in g_sleep means the real clock and the real pause.
std::atomic<time_t (*)()> g_clock{nullptr};
std::atomic<void (*)(unsigned int)> g_sleep{nullptr};

const char* StartSoftIDResultName(int result)
{
    // StartDLL takes 1 as success and asks for a name only for other results.
    switch (result) {
    case 2: return "SOFTID_CANNOTRUN";
    case 3: return "SOFTID_DEAD";
    case 4: return "SOFTID_ERROR";
    default: return "Unknown";
    }
}

// The text a library wrote into a buffer of size bytes, up to its first NUL.
SecureString<std::string> TextOf(const char* buffer, size_t size)
{
    // strnlen keeps the read inside the buffer even when the library wrote no NUL.
    return SecureString<std::string>(buffer, strnlen(buffer, size));
}

bool TokenServiceComplete(const RSASecurIDEntryPoints& e)
{
    // The whole set is required because the methods call these pointers without testing each one.
    return e.OpenTokenService && e.EnumToken && e.GetPasscode && e.GetTokenError && e.CloseTokenService &&
           e.SetTokenTime;
}

bool OlderInterfaceComplete(const RSASecurIDEntryPoints& e)
{
    return e.StartSoftID && e.StopSoftID && e.GetPRNInfo && e.AddPINtoPRN;
}

} // namespace

// Static, so a passcode handed out through one object also counts as used for another in the same
// process. The values are times on the token's clock.
CRSASecurIDSDI::PasscodeMap CRSASecurIDSDI::sm_PasscodeMap;
CManualLock CRSASecurIDSDI::sm_PasscodeMapLock;

CRSASecurIDSDI::CRSASecurIDSDI(long& result)
{
    {
        CManualLockGuard guard(g_entryPointsLock);
        // The object works on its own copy, so a later change to the shared table does not reach
        // it.
        m_entryPoints = g_entryPoints;
    }
    // Without a library bound, the table is empty and nothing is available.
    if (TokenServiceComplete(m_entryPoints)) {
        // The token service wins when both sets are complete, and only it can set the token's
        // clock. With neither, construction still gives 0 and StartDLL later returns
        // RSASECURIDSDI_ERROR_DLL_UNAVAILABLE.
        m_bSoftwareAvailable = true;
    } else if (OlderInterfaceComplete(m_entryPoints)) {
        m_bTokenService = false;
        m_bSoftwareAvailable = true;
    }
    result = 0;
}

CRSASecurIDSDI::~CRSASecurIDSDI()
{
    SecureZeroCodes();
    SecureZeroPIN();
    // The offset is known only to this object, so a moved clock is set back before that knowledge
    // is lost. The call opens a session of its own, so it comes before the final StopDLL.
    resetTokenTime(); // logs its own failure
    StopDLL();
}

#ifdef HVX_TEST_HOOKS
void CRSASecurIDSDI::SetEntryPointsForTesting(const RSASecurIDEntryPoints* entryPoints)
{
    CManualLockGuard guard(g_entryPointsLock);
    g_entryPoints = entryPoints != nullptr ? *entryPoints : RSASecurIDEntryPoints();
}

void CRSASecurIDSDI::SetClockForTesting(time_t (*now)(), void (*sleep)(unsigned int))
{
    g_clock = now;
    g_sleep = sleep;
}

size_t CRSASecurIDSDI::PasscodeMapSizeForTesting()
{
    CManualLockGuard guard(sm_PasscodeMapLock);
    return sm_PasscodeMap.size();
}
#endif

time_t CRSASecurIDSDI::realTime()
{
    // The pointer is loaded once, so the one tested is also the one called.
    const auto clock = g_clock.load();
    return clock != nullptr ? clock() : GetCurrentTimeSeconds();
}

void CRSASecurIDSDI::sleepMs(unsigned int ms)
{
    const auto sleep = g_sleep.load();
    if (sleep != nullptr)
        sleep(ms);
    else
        milliseconds_sleep(static_cast<int>(ms));
}

// ---- cancel --------------------------------------------------------------------------------------------------------

void CRSASecurIDSDI::RequestCancel()
{
    CManualLockGuard guard(m_cancelLock);
    // The request stays set until ResetRequestCancel. The search and wait loops look at it between
    // readings, so a pause already begun runs to its end, up to 2000 ms.
    m_bCancelRequested = true;
}

void CRSASecurIDSDI::ResetRequestCancel()
{
    CManualLockGuard guard(m_cancelLock);
    m_bCancelRequested = false;
}

bool CRSASecurIDSDI::isRequestCanceled()
{
    CManualLockGuard guard(m_cancelLock);
    return m_bCancelRequested;
}

// ---- library session -----------------------------------------------------------------------------------------------

long CRSASecurIDSDI::GetErrorInfo()
{
    // Cleared first, so an error text from an earlier call cannot pass for the current one.
    explicit_bzero(&m_error, sizeof(m_error));
    if (!m_bTokenService)
        return RSASECURIDSDI_ERROR_NOT_IMPLEMENTED;
    if (m_entryPoints.GetTokenError(m_tokenServiceHandle, &m_error) == 0) {
        explicit_bzero(&m_error, sizeof(m_error));
        HVX_LOG_ERROR("GetTokenError", RSASECURIDSDI_ERROR_GETTOKENERROR);
        return RSASECURIDSDI_ERROR_GETTOKENERROR;
    }
    // The texts are later logged with "%s", so both are ended here whatever the library wrote.
    m_error.text[sizeof(m_error.text) - 1] = '\0';
    m_error.detail[sizeof(m_error.detail) - 1] = '\0';
    return 0;
}

void CRSASecurIDSDI::logTokenError(const char* invoked, char importance)
{
    // The result is not needed: when the details cannot be read, m_error is all zeros and the log
    // shows code 0 with an empty text. The library is asked through the session handle, so callers
    // log before they close the session.
    GetErrorInfo();
    HVX_LOG_RC(importance, invoked, static_cast<unsigned>(m_error.code), "%s", m_error.text);
}

long CRSASecurIDSDI::StartDLL()
{
    // An open session is kept, so the call can be repeated without opening a second one.
    if (m_bSessionStarted)
        return 0;
    if (!m_bSoftwareAvailable)
        return RSASECURIDSDI_ERROR_DLL_UNAVAILABLE;
    if (!m_bTokenService) {
        // The object's address identifies the session to the older interface; StopDLL passes the
        // same one.
        const int started = m_entryPoints.StartSoftID(this);
        if (started != 1) {
            CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, 'E', "StartSoftID",
                                   static_cast<unsigned>(RSASECURIDSDI_ERROR_STARTSOFTID),
                                   StartSoftIDResultName(started), "%d", started);
            return RSASECURIDSDI_ERROR_STARTSOFTID;
        }
        m_bSessionStarted = true;
        return 0;
    }
    if (m_entryPoints.OpenTokenService(&m_tokenServiceHandle) == 0) {
        logTokenError("OpenTokenService", 'E');
        return RSASECURIDSDI_ERROR_OPENTOKENSERVICE;
    }
    // Set before the tokens are counted, so that StopDLL really closes the service on the two
    // failure paths below.
    m_bSessionStarted = true;
    uint32_t count = 0;
    uint64_t reserved = 0;
    std::vector<unsigned char> list(kTokenListSize, 0);
    uint32_t size = kTokenListSize;
    // Only the count is wanted. The list itself is wiped straight after the call, before the
    // result is looked at, so it is cleared on failure too.
    const int listed = m_entryPoints.EnumToken(m_tokenServiceHandle, &count, &reserved, list.data(), &size);
    explicit_bzero(list.data(), list.size());
    if (listed == 0) {
        logTokenError("EnumToken", 'E');
        StopDLL();
        return RSASECURIDSDI_ERROR_ENUMTOKEN;
    }
    if (count == 0) {
        HVX_LOG_ERROR("EnumToken", RSASECURIDSDI_ERROR_NO_TOKENS);
        StopDLL();
        return RSASECURIDSDI_ERROR_NO_TOKENS;
    }
    return 0;
}

void CRSASecurIDSDI::StopDLL()
{
    // With no session open, only the flag and the handle are reset. They are also reset when
    // closing fails, so the next StartDLL opens a new session.
    if (m_bSessionStarted) {
        if (m_bTokenService) {
            if (m_entryPoints.CloseTokenService(m_tokenServiceHandle) == 0)
                logTokenError("CloseTokenService", 'E');
        } else if (m_entryPoints.StopSoftID(this) == 0) {
            HVX_LOG_ERROR("StopSoftID", RSASECURIDSDI_ERROR_STOPSOFTID);
        }
    }
    m_bSessionStarted = false;
    m_tokenServiceHandle = 0;
}

// ---- readings ------------------------------------------------------------------------------------------------------

void CRSASecurIDSDI::SecureZeroCodes()
{
    for (auto* code : {&m_currentPasscode, &m_nextPasscode, &m_currentTokencode, &m_nextTokencode})
        SecureString<std::string>::Reset(static_cast<std::string&>(*code));
}

void CRSASecurIDSDI::SecureZeroPIN()
{
    SecureString<std::string>::Reset(static_cast<std::string&>(m_pin));
}

long CRSASecurIDSDI::GetCodes()
{
    // Old codes go first, so a failure to open the session leaves empty codes rather than outdated
    // ones.
    SecureZeroCodes();
    long rc = StartDLL();
    if (rc != 0) {
        HVX_LOG_ERROR("CRSASecurIDSDI::StartDLL", rc);
        return rc;
    }
    if (m_bTokenService) {
        char codes[4][kCodeSize] = {};
        // The library fills the buffers in this order: current passcode, next passcode, current
        // tokencode, next tokencode. Zero means failure here, unlike this class's own result
        // codes.
        if (m_entryPoints.GetPasscode(m_tokenServiceHandle, m_pin.c_str(), codes[0], codes[1], codes[2],
                                      codes[3]) != 0) {
            m_currentPasscode = TextOf(codes[0], kCodeSize);
            m_nextPasscode = TextOf(codes[1], kCodeSize);
            m_currentTokencode = TextOf(codes[2], kCodeSize);
            m_nextTokencode = TextOf(codes[3], kCodeSize);
        } else {
            logTokenError("GetPasscode", 'E');
            rc = RSASECURIDSDI_ERROR_GETPASSCODE;
        }
        explicit_bzero(codes, sizeof(codes));
    } else {
        unsigned char record[kRecordSize] = {};
        char passcode[kCodeSize] = {};
        // The older interface's record supplies only the tokencodes; each passcode is made from a
        // tokencode and the PIN by a separate AddPINtoPRN call.
        if (m_entryPoints.GetPRNInfo(record) == 0) {
            HVX_LOG_ERROR("GetPRNInfo", RSASECURIDSDI_ERROR_GETPRNINFO);
            rc = RSASECURIDSDI_ERROR_GETPRNINFO;
        } else {
            // Each text is bounded by where the next field begins, or the record's end.
            const auto* text = reinterpret_cast<const char*>(record);
            m_currentTokencode = TextOf(text + kCurrentTokencodeAt, kNextTokencodeAt - kCurrentTokencodeAt);
            m_nextTokencode = TextOf(text + kNextTokencodeAt, kRecordSize - kNextTokencodeAt);
            if (m_entryPoints.AddPINtoPRN(m_currentTokencode.c_str(), m_pin.c_str(), passcode) != 0) {
                m_currentPasscode = TextOf(passcode, kCodeSize);
                // Wiped between the two calls so that nothing of the first passcode is left in the
                // buffer for the second.
                explicit_bzero(passcode, sizeof(passcode));
                if (m_entryPoints.AddPINtoPRN(m_nextTokencode.c_str(), m_pin.c_str(), passcode) != 0)
                    m_nextPasscode = TextOf(passcode, kCodeSize);
                else
                    rc = RSASECURIDSDI_ERROR_ADDPINTOPRN;
            } else {
                rc = RSASECURIDSDI_ERROR_ADDPINTOPRN;
            }
            if (rc != 0)
                HVX_LOG_ERROR("AddPINtoPRN", rc);
        }
        explicit_bzero(record, sizeof(record));
        explicit_bzero(passcode, sizeof(passcode));
    }
    // Stamped in the token's time, not the real one: with the real clock at 1000 and an offset of
    // 60 the codes count as read at 1060. The loops in GenerateCodes and GetNextCode measure their
    // progress by this value.
    m_tokenTimeOfCodes = static_cast<int64_t>(realTime()) + m_tokenTimeOffset;
    StopDLL();
    return rc;
}

long CRSASecurIDSDI::GetCode(bool passcode, SecureString<std::string>& code)
{
    // Returns what the last reading found without touching the library, so GenerateCodes has to
    // come first; before that the code is empty.
    code = passcode ? m_currentPasscode : m_currentTokencode;
    return 0;
}

// ---- the token's clock ---------------------------------------------------------------------------------------------

long CRSASecurIDSDI::setTokenTime(int64_t seconds)
{
    // The older interface has no call for setting the clock, and GenerateCodes falls back to
    // waiting when it gets this result.
    if (!m_bTokenService)
        return RSASECURIDSDI_ERROR_NOT_IMPLEMENTED;
    const long rc = StartDLL();
    if (rc != 0) {
        HVX_LOG_ERROR("CRSASecurIDSDI::StartDLL", rc);
        return rc;
    }
    if (m_entryPoints.SetTokenTime(m_tokenServiceHandle, seconds) == 0) {
        // Logged before the session closes, because the error details are fetched through the open
        // handle.
        logTokenError("SetTokenTime", 'W');
        StopDLL();
        return RSASECURIDSDI_ERROR_SETTOKENTIME;
    }
    StopDLL();
    return 0;
}

long CRSASecurIDSDI::advanceTokenTime(uint32_t seconds)
{
    // The step is added to any earlier offset: with the real clock at 1000 and an offset of 60, a
    // step of 60 sets the token to 1120. The offset grows only when the library accepted the time,
    // so it keeps matching the token. A missing clock call is expected with the older interface
    // and is not logged.
    const long rc = setTokenTime(static_cast<int64_t>(realTime()) + seconds + m_tokenTimeOffset);
    if (rc == 0)
        m_tokenTimeOffset += seconds;
    else if (rc != RSASECURIDSDI_ERROR_NOT_IMPLEMENTED)
        HVX_LOG_RC('W', "CRSASecurIDSDI::setTokenTime", rc, nullptr);
    return rc;
}

long CRSASecurIDSDI::resetTokenTime()
{
    // An unmoved clock needs no session. This also lets the older interface pass, since its offset
    // stays 0 and setTokenTime would give an error.
    if (m_tokenTimeOffset == 0)
        return 0;
    m_tokenTimeOffset = 0;
    const long rc = setTokenTime(static_cast<int64_t>(realTime()));
    if (rc != 0)
        HVX_LOG_ERROR("CRSASecurIDSDI::setTokenTime", rc);
    return rc;
}

int64_t CRSASecurIDSDI::getTokenTime()
{
    return static_cast<int64_t>(realTime()) + m_tokenTimeOffset;
}

// ---- the reuse guard -----------------------------------------------------------------------------------------------

void CRSASecurIDSDI::purgePasscodes(int64_t now)
{
    CManualLockGuard guard(sm_PasscodeMapLock);
    for (auto it = sm_PasscodeMap.begin(); it != sm_PasscodeMap.end();) {
        // The key's characters are wiped as it goes.
        if (it->second + kReuseWindowSeconds < now)
            it = sm_PasscodeMap.erase(it);
        else
            ++it;
    }
}

bool CRSASecurIDSDI::isPasscodeUsed(const SecureString<std::string>& passcode)
{
    CManualLockGuard guard(sm_PasscodeMapLock);
    return sm_PasscodeMap.find(passcode) != sm_PasscodeMap.end();
}

void CRSASecurIDSDI::recordPasscode(const SecureString<std::string>& passcode, int64_t tokenTime)
{
    CManualLockGuard guard(sm_PasscodeMapLock);
    // Recording the same passcode again replaces its time, which restarts its window.
    sm_PasscodeMap[passcode] = tokenTime;
}

long CRSASecurIDSDI::GenerateCodes(const SecureString<std::string>& pin, bool keepTokenTime)
{
    SecureZeroPIN();
    m_pin = pin;
    // Expired entries must go before the search, because isPasscodeUsed looks only at whether an
    // entry exists, not at its age.
    purgePasscodes(static_cast<int64_t>(realTime()));
    long rc = 0;
    // With keepTokenTime the offset from earlier calls stays, and the reading below is taken at
    // the moved time.
    if (!keepTokenTime) {
        rc = resetTokenTime();
        if (rc != 0) {
            HVX_LOG_ERROR("CRSASecurIDSDI::resetTokenTime", rc);
            return rc;
        }
    }
    rc = GetCodes();
    if (rc != 0) {
        HVX_LOG_ERROR("CRSASecurIDSDI::GetCodes", rc);
        return rc;
    }
    // A passcode handed out within the window is not handed out again: move
    // the token's clock on a minute at a time while that works, else wait for
    // the real clock, until an unused one turns up or the search ends.
    const int64_t start = m_tokenTimeOfCodes;
    bool advancing = true;
    // The window is tested before each new reading, so the last one can lie beyond it. With minute
    // steps the offsets from start are 0, 60 and 120, each below 130, and a last reading at 180
    // ends the search.
    while (isPasscodeUsed(m_currentPasscode) && m_tokenTimeOfCodes < start + kSearchWindowSeconds &&
           !isRequestCanceled()) {
        // After one failed step the clock is not moved again in this call. The loop then pauses a
        // second per turn, and the time of the codes grows only with the real clock.
        if (advancing && advanceTokenTime(kClockStepSeconds) != 0)
            advancing = false;
        if (!advancing)
            sleepMs(kReadingPauseMs);
        rc = GetCodes();
        if (rc != 0) {
            HVX_LOG_ERROR("CRSASecurIDSDI::GetCodes", rc);
            return rc;
        }
    }
    // The loop also ends on a cancel or at the end of the window, so the last passcode is checked
    // again. If it is unused, it is accepted even after a cancel.
    if (isPasscodeUsed(m_currentPasscode)) {
        HVX_LOG_ERROR("CRSASecurIDSDI::GenerateCodes", RSASECURIDSDI_ERROR_UNABLE_TO_GENERATE_NEW_CODES);
        return RSASECURIDSDI_ERROR_UNABLE_TO_GENERATE_NEW_CODES;
    }
    // Recorded at once, before the caller fetches it, so a later GenerateCodes within the window
    // will not accept it.
    recordPasscode(m_currentPasscode, m_tokenTimeOfCodes);
    return 0;
}

long CRSASecurIDSDI::GetNextCode(bool passcode, SecureString<std::string>& code)
{
    // Both helpers return references to the members, so each use below sees the codes of the
    // latest reading.
    const auto current = [this, passcode]() -> const std::string& {
        return passcode ? m_currentPasscode : m_currentTokencode;
    };
    const auto next = [this, passcode]() -> const std::string& {
        return passcode ? m_nextPasscode : m_nextTokencode;
    };
    if (current() == next()) {
        // The token has not moved on yet: read again until it has.
        const SecureString<std::string> remembered(next());
        // Fixed from the reading made before the wait: with codes from 1000, a reading at 1070
        // still allows another turn and one at 1071 ends the wait.
        const int64_t deadline = m_tokenTimeOfCodes + kNextCodeWaitSeconds;
        while (next() == static_cast<const std::string&>(remembered) && m_tokenTimeOfCodes <= deadline &&
               !isRequestCanceled()) {
            sleepMs(kNextCodePauseMs);
            const long rc = GetCodes();
            if (rc != 0) {
                HVX_LOG_ERROR("CRSASecurIDSDI::GetCodes", rc);
                return rc;
            }
        }
        // Tells a new code from a wait that ran out or was cancelled; a code that arrived with the
        // last reading is still used.
        if (next() == static_cast<const std::string&>(remembered)) {
            HVX_LOG_ERROR("CRSASecurIDSDI::GetNextCode", RSASECURIDSDI_ERROR_UNABLE_TO_ACQUIRE_NEXT_CODE);
            return RSASECURIDSDI_ERROR_UNABLE_TO_ACQUIRE_NEXT_CODE;
        }
    }
    // The next passcode counts as handed out a minute after the codes'
    // time, whichever kind was asked for.
    recordPasscode(m_nextPasscode, m_tokenTimeOfCodes + kClockStepSeconds);
    code = SecureString<std::string>(next());
    return 0;
}

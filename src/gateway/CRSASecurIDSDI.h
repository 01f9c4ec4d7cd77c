#pragma once
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"

HVX_DECLARE_COMMON_CODES(RSASECURIDSDI);
constexpr long RSASECURIDSDI_ERROR_STARTSOFTID = MakeResultCode(FACILITY_RSASECURIDSDI, 0x0A);
constexpr long RSASECURIDSDI_ERROR_STOPSOFTID = MakeResultCode(FACILITY_RSASECURIDSDI, 0x0B);
constexpr long RSASECURIDSDI_ERROR_GETPRNINFO = MakeResultCode(FACILITY_RSASECURIDSDI, 0x0C);
constexpr long RSASECURIDSDI_ERROR_ADDPINTOPRN = MakeResultCode(FACILITY_RSASECURIDSDI, 0x0D);
constexpr long RSASECURIDSDI_ERROR_OPENTOKENSERVICE = MakeResultCode(FACILITY_RSASECURIDSDI, 0x0E);
constexpr long RSASECURIDSDI_ERROR_GETPASSCODE = MakeResultCode(FACILITY_RSASECURIDSDI, 0x0F);
constexpr long RSASECURIDSDI_ERROR_GETTOKENERROR = MakeResultCode(FACILITY_RSASECURIDSDI, 0x10);
constexpr long RSASECURIDSDI_ERROR_ENUMTOKEN = MakeResultCode(FACILITY_RSASECURIDSDI, 0x12);
constexpr long RSASECURIDSDI_ERROR_NO_TOKENS = MakeResultCode(FACILITY_RSASECURIDSDI, 0x13);
constexpr long RSASECURIDSDI_ERROR_UNABLE_TO_GENERATE_NEW_CODES = MakeResultCode(FACILITY_RSASECURIDSDI, 0x14);
constexpr long RSASECURIDSDI_ERROR_UNABLE_TO_ACQUIRE_NEXT_CODE = MakeResultCode(FACILITY_RSASECURIDSDI, 0x15);
constexpr long RSASECURIDSDI_ERROR_SETTOKENTIME = MakeResultCode(FACILITY_RSASECURIDSDI, 0x16);
constexpr long RSASECURIDSDI_ERROR_DLL_UNAVAILABLE = MakeResultCode(FACILITY_RSASECURIDSDI, 0x17);

class CRSASecurIDSDI;

// The token library's error record: its own code and two texts.
struct RSATokenError {
    int32_t code;
    char text[24];
    char detail[64];
};
static_assert(sizeof(RSATokenError) == 92, "the library's record layout");

// The entry points of a software-token library, under the names the log
// uses. Two sets: the token service (used when all six are present) and the
// older interface (used when only its four are). Every call returns non-zero
// on success, except StartSoftID, which returns 1.
struct RSASecurIDEntryPoints {
    // Older interface.
    int (*StartSoftID)(CRSASecurIDSDI* adapter) = nullptr;
    int (*StopSoftID)(CRSASecurIDSDI* adapter) = nullptr;
    // record: 240 bytes; the current tokencode text at byte 56, the next at byte 76.
    int (*GetPRNInfo)(unsigned char* record) = nullptr;
    // passcode: 32 bytes.
    int (*AddPINtoPRN)(const char* tokencode, const char* pin, char* passcode) = nullptr;
    // Token service.
    int (*OpenTokenService)(uintptr_t* handle) = nullptr;
    // list: kTokenListSize bytes, its size in and out.
    int (*EnumToken)(uintptr_t handle, uint32_t* count, uint64_t* reserved, unsigned char* list,
                     uint32_t* size) = nullptr;
    // Each code buffer: 32 bytes.
    int (*GetPasscode)(uintptr_t handle, const char* pin, char* passcode, char* nextPasscode, char* tokencode,
                       char* nextTokencode) = nullptr;
    int (*GetTokenError)(uintptr_t handle, RSATokenError* error) = nullptr;
    int (*CloseTokenService)(uintptr_t handle) = nullptr;
    int (*SetTokenTime)(uintptr_t handle, int64_t seconds) = nullptr;
};

// The adapter to a software-token library: one library session per reading or
// clock change, the current and next codes for a PIN, the token's clock set
// ahead of real time, and a process-wide guard that never hands out a
// passcode already handed out within the last minute.
//
// No library is bound here: the entry points stay empty and the software
// counts as not available, so every token page is answered by the user.
// Codes and PIN are wiped strings and never logged. One thread at a time uses
// an adapter; only the cancel flag may be set from another. The reuse map is
// shared by every adapter of the process and has a lock of its own.
class CRSASecurIDSDI {
public:
    static constexpr size_t kCodeSize = 32;
    static constexpr size_t kRecordSize = 240;
    static constexpr size_t kTokenListSize = 6200;

    explicit CRSASecurIDSDI(long& result);
    virtual ~CRSASecurIDSDI();
    CRSASecurIDSDI(const CRSASecurIDSDI&) = delete;
    CRSASecurIDSDI& operator=(const CRSASecurIDSDI&) = delete;

    bool IsTokenSoftwareAvailable() const { return m_bSoftwareAvailable; }
    // Fresh codes for pin, stepping past passcodes handed out lately; with
    // keepTokenTime false the token's clock goes back to real time first.
    long GenerateCodes(const SecureString<std::string>& pin, bool keepTokenTime);
    // The current passcode (or tokencode) of the last reading; always 0.
    long GetCode(bool passcode, SecureString<std::string>& code);
    // The next passcode (or tokencode), waiting while the token has not moved on.
    long GetNextCode(bool passcode, SecureString<std::string>& code);

    void RequestCancel();
    void ResetRequestCancel();
    bool isRequestCanceled();

    long StartDLL();
    void StopDLL();
    long GetCodes();
    long GetErrorInfo();
    long setTokenTime(int64_t seconds);
    long advanceTokenTime(uint32_t seconds);
    long resetTokenTime();
    int64_t getTokenTime();
    void SecureZeroCodes();
    void SecureZeroPIN();

#ifdef HVX_TEST_HOOKS
    // Test build only: adapters made from now on use these entry points (null
    // empties the table again).
    static void SetEntryPointsForTesting(const RSASecurIDEntryPoints* entryPoints);
    // Test build only: the wall clock (seconds) and the sleep the adapter
    // uses; null restores each.
    static void SetClockForTesting(time_t (*now)(), void (*sleepMs)(unsigned int));
    static size_t PasscodeMapSizeForTesting();
#endif

private:
    // Passcodes are compared as text; the keys are wiped when they go.
    struct PasscodeLess {
        bool operator()(const std::string& a, const std::string& b) const { return a < b; }
    };
    using PasscodeMap = std::map<SecureString<std::string>, int64_t, PasscodeLess>;

    // Fetches the library's error record and logs it against invoked.
    void logTokenError(const char* invoked, char importance);
    static time_t realTime();
    static void sleepMs(unsigned int ms);
    static void purgePasscodes(int64_t now);
    static bool isPasscodeUsed(const SecureString<std::string>& passcode);
    static void recordPasscode(const SecureString<std::string>& passcode, int64_t tokenTime);

    RSASecurIDEntryPoints m_entryPoints;
    SecureString<std::string> m_currentPasscode;
    SecureString<std::string> m_nextPasscode;
    SecureString<std::string> m_currentTokencode;
    SecureString<std::string> m_nextTokencode;
    SecureString<std::string> m_pin;
    uintptr_t m_tokenServiceHandle = 0;
    RSATokenError m_error{};
    uint32_t m_tokenTimeOffset = 0; // seconds the token's clock runs ahead
    int64_t m_tokenTimeOfCodes = 0; // real time plus offset at the last reading
    bool m_bSessionStarted = false;
    bool m_bTokenService = true;
    bool m_bSoftwareAvailable = false;
    bool m_bCancelRequested = false; // m_cancelLock
    CManualLock m_cancelLock;

    static PasscodeMap sm_PasscodeMap; // sm_PasscodeMapLock
    static CManualLock sm_PasscodeMapLock;
};

#pragma once
#include <pwd.h>

#include <string>

#include "foundation/ResultCodes.h"

// Switches the effective user of the process (Start/Stop, back to root), or
// the real and effective user for good.
class CUnixImpersonate {
public:
    explicit CUnixImpersonate(const char* userName);
    ~CUnixImpersonate();
    CUnixImpersonate(const CUnixImpersonate&) = delete;
    CUnixImpersonate& operator=(const CUnixImpersonate&) = delete;

    long Start();
    long Stop();
    long PermanentlyBecomeUser();
    long impersonate(const passwd* entry, bool permanent);

    static long GetUsernameOwningProcess(unsigned pid, std::string& userName);
    static bool UserHasAdminRights(const std::string& userName);

private:
    long becomeUser(bool permanent);

    std::string m_userName;
    bool m_impersonating = false;
};

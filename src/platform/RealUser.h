#pragma once
// The real user's entry in the password database (the re-entrant lookups, as
// several threads ask), and a way for one stretch of work on a thread to share
// one lookup instead of reading the database at every step.
#include <sys/types.h>

#include <string>

// The home folder of the real user (getuid()); false when the user has no
// entry or the entry no home.
bool RealUserHome(std::string& home);

// The home folder of the named user; false when there is no such entry or it
// names no home.
bool UserHome(const std::string& user, std::string& home);

// The account name of uid; false when there is none. error gets the lookup's
// error number (0 when the database was read).
bool UserName(uid_t uid, std::string& name, int& error);

// While one lives on a thread, RealUserHome on that thread answers from the
// first lookup made under it (for the same real user id); the next scope looks
// again, so a changed entry is seen by the next stretch of work. Scopes nest:
// an inner one shares the outer one's answer.
class RealUserLookupScope {
public:
    RealUserLookupScope();
    ~RealUserLookupScope();
    RealUserLookupScope(const RealUserLookupScope&) = delete;
    RealUserLookupScope& operator=(const RealUserLookupScope&) = delete;

private:
    friend bool RealUserHome(std::string& home);
    RealUserLookupScope* m_outer;
    bool m_looked = false;
    bool m_found = false;
    uid_t m_uid = 0;
    std::string m_home;
};

/*
 * Reads home folders and account names from the password database through one shared routine,
 * ReadEntryText. RealUserHome first consults the thread's active scope and goes to the database
 * only when that scope holds no answer for the current real user id. The other two queries go to
 * the database at each call. The output text is written only on success.
 */
#include "platform/RealUser.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

thread_local RealUserLookupScope* t_scope = nullptr;

// Runs a re-entrant lookup (several threads ask) with a buffer that grows
// until the entry fits, and copies one text of the entry. error, when given,
// gets the lookup's error number.
template <class Lookup>
bool ReadEntryText(Lookup lookup, char* passwd::*text, std::string& out, int* error = nullptr)
{
    // sysconf gives -1 when there is no fixed limit, so 16384 bytes are the starting size then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        passwd entry {};
        passwd* found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        // Doubling stops at 1 MiB: from 16384 the seventh attempt has 1048576 bytes, and ERANGE
        // there is returned as the failure.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != nullptr)
            *error = rc;
        // A missing entry is rc 0 with found null, so error can be 0 although the result is false.
        if (rc != 0 || found == nullptr || found->*text == nullptr)
            return false;
        // The entry's texts point into buffer, so the copy must be made before it goes.
        out = found->*text;
        return true;
    }
}

bool LookUpHome(uid_t uid, std::string& home)
{
    return ReadEntryText([uid](passwd* entry, char* buffer, size_t size,
                               passwd** found) { return getpwuid_r(uid, entry, buffer, size, found); },
                         &passwd::pw_dir, home);
}

} // namespace

RealUserLookupScope::RealUserLookupScope() : m_outer(t_scope)
{
    // Only the outermost scope is registered, so inner ones neither hold an answer nor unregister
    // it.
    if (m_outer == nullptr)
        t_scope = this;
}

RealUserLookupScope::~RealUserLookupScope()
{
    if (t_scope == this)
        t_scope = m_outer;
}

bool RealUserHome(std::string& home)
{
    const uid_t uid = getuid();
    RealUserLookupScope* scope = t_scope;
    if (scope == nullptr)
        return LookUpHome(uid, home);
    // The real user id may have changed under the scope: that user is looked up.
    if (!scope->m_looked || scope->m_uid != uid) {
        // A failed lookup is remembered too and is not repeated under this scope.
        scope->m_found = LookUpHome(uid, scope->m_home);
        scope->m_uid = uid;
        scope->m_looked = true;
    }
    if (scope->m_found)
        home = scope->m_home;
    return scope->m_found;
}

bool UserHome(const std::string& user, std::string& home)
{
    return ReadEntryText([&user](passwd* entry, char* buffer, size_t size,
                                 passwd** found) { return getpwnam_r(user.c_str(), entry, buffer, size, found); },
                         &passwd::pw_dir, home);
}

bool UserName(uid_t uid, std::string& name, int& error)
{
    return ReadEntryText([uid](passwd* entry, char* buffer, size_t size,
                               passwd** found) { return getpwuid_r(uid, entry, buffer, size, found); },
                         &passwd::pw_name, name, &error);
}

/*
 * Switches the process to another user's ids and groups, and answers questions about accounts.
 * Start and PermanentlyBecomeUser both look the name up in becomeUser and hand the entry to
 * impersonate; they differ in whether the real ids change too. m_impersonating records a switch
 * that can still be undone, which Stop or else the destructor does. The two static lookups use
 * none of this state.
 */
#include "foundation/CUnixImpersonate.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/CAppLog.h"

namespace {
// Takes errno by value, so the logged number is the one from the failed call even if logging
// changes errno.
long LogFailure(const char* invoked, int err)
{
    HVX_LOG_RC('E', invoked, GLOBAL_ERROR_UNEXPECTED, "errno %d: %s", err, strerror(err));
    return GLOBAL_ERROR_UNEXPECTED;
}

// Administrators: the groups that grant administration on macOS and on Debian.
constexpr const char* kAdminGroups[] = {"admin", "wheel", "sudo"};
} // namespace

CUnixImpersonate::CUnixImpersonate(const char* userName) : m_userName(userName != nullptr ? userName : "") {}

CUnixImpersonate::~CUnixImpersonate()
{
    if (m_impersonating) {
        const long rc = Stop();
        if (rc != 0)
            HVX_LOG_ERROR("CUnixImpersonate::Stop", rc);
    }
}

long CUnixImpersonate::impersonate(const passwd* entry, bool permanent)
{
    if (entry == nullptr) {
        HVX_LOG_ERROR("getpwnam", GLOBAL_ERROR_NULL_POINTER);
        return GLOBAL_ERROR_NULL_POINTER;
    }
    // The order matters: supplementary groups, then group, then user. Changing groups takes root's
    // privilege, which is gone once the user id has been switched.
    if (initgroups(entry->pw_name, entry->pw_gid) != 0)
        return LogFailure("initgroups", errno);
    if (permanent) {
        if (setgid(entry->pw_gid) != 0)
            return LogFailure("setgid", errno);
        // Called as root, setuid replaces the real, effective and saved ids, so there is no way
        // back; seteuid below leaves the real id alone for Stop.
        if (setuid(entry->pw_uid) != 0)
            return LogFailure("setuid", errno);
    } else {
        if (setegid(entry->pw_gid) != 0)
            return LogFailure("setregid", errno);
        if (seteuid(entry->pw_uid) != 0)
            return LogFailure("seteuid", errno);
    }
    return 0;
}

long CUnixImpersonate::becomeUser(bool permanent)
{
    passwd entry {};
    passwd* found = nullptr;
    // Holds the strings that entry points to, such as pw_name, so it must live until impersonate
    // has returned.
    std::vector<char> storage(16384);
    const int rc = getpwnam_r(m_userName.c_str(), &entry, storage.data(), storage.size(), &found);
    // A missing user is not an error to getpwnam_r: it returns 0 and leaves found null, hence the
    // two message texts.
    if (found == nullptr) {
        HVX_LOG_RC('E', "getpwnam", GLOBAL_ERROR_UNEXPECTED, "error: %s; username: %s",
                   rc != 0 ? strerror(rc) : "no such user", m_userName.c_str());
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return impersonate(found, permanent);
}

long CUnixImpersonate::Start()
{
    const long rc = becomeUser(false);
    if (rc == 0)
        m_impersonating = true;
    return rc;
}

long CUnixImpersonate::PermanentlyBecomeUser()
{
    const long rc = becomeUser(true);
    // Nothing is left to undo, so the destructor must not try to return to root.
    if (rc == 0)
        m_impersonating = false;
    return rc;
}

long CUnixImpersonate::Stop()
{
    passwd entry {};
    passwd* root = nullptr;
    std::vector<char> storage(16384);
    getpwuid_r(0, &entry, storage.data(), storage.size(), &root);
    if (root == nullptr) {
        HVX_LOG_ERROR("getpwuid", GLOBAL_ERROR_UNEXPECTED);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    // The real ids stayed root, so the effective ones may return to them.
    if (setegid(root->pw_gid) != 0)
        return LogFailure("setregid", errno);
    if (seteuid(root->pw_uid) != 0)
        return LogFailure("seteuid", errno);
    // Comes after seteuid, unlike in impersonate, because setting the group list needs the root
    // privilege just regained. If any step fails, m_impersonating stays true and the destructor
    // tries again.
    if (initgroups(root->pw_name, root->pw_gid) != 0)
        return LogFailure("initgroups", errno);
    m_impersonating = false;
    return 0;
}

long CUnixImpersonate::GetUsernameOwningProcess(unsigned pid, std::string& userName)
{
    // The owner of a process's /proc folder is the process's user.
    struct stat st {};
    const std::string folder = "/proc/" + std::to_string(pid);
    // A failed stat becomes uid -1, which is no valid user id, so the lookup normally finds nobody
    // and the caller gets GLOBAL_ERROR_NULL_POINTER. userName is written only on success.
    const uid_t uid = stat(folder.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> storage(16384);
    const int rc = getpwuid_r(uid, &entry, storage.data(), storage.size(), &found);
    if (rc != 0) {
        HVX_LOG_RC('E', "getpwuid", GLOBAL_ERROR_UNEXPECTED, "pid %u: %s", pid, strerror(rc));
        return GLOBAL_ERROR_UNEXPECTED;
    }
    if (found == nullptr)
        return GLOBAL_ERROR_NULL_POINTER;
    userName = found->pw_name;
    return 0;
}

bool CUnixImpersonate::UserHasAdminRights(const std::string& userName)
{
    passwd entry {};
    passwd* user = nullptr;
    std::vector<char> storage(16384);
    if (getpwnam_r(userName.c_str(), &entry, storage.data(), storage.size(), &user) != 0 || user == nullptr)
        return false;
    // Membership through the group list or the primary group.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) == -1) {
        // When the array is too small, count comes back as the size needed: 70 groups against 64
        // slots means a resize to 70 and another try. If count did not grow, a retry could not
        // help, so the loop ends.
        if (count <= static_cast<int>(groups.size()))
            return false;
        groups.resize(static_cast<size_t>(count));
    }
    // Cuts off the unused slots. They hold 0, which is itself a group id (wheel on macOS) and
    // could match by mistake.
    groups.resize(static_cast<size_t>(count));
    for (const char* name : kAdminGroups) {
        group g {};
        group* found = nullptr;
        std::vector<char> groupStorage(16384);
        if (getgrnam_r(name, &g, groupStorage.data(), groupStorage.size(), &found) != 0 || found == nullptr)
            continue;
        for (gid_t gid : groups)
            if (gid == found->gr_gid)
                return true;
    }
    return false;
}

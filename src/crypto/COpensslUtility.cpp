#include "crypto/COpensslUtility.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"
#include "foundation/InstallRoot.h"
#include "foundation/ProtectedPath.h"
#include "platform/PosixFile.h"

CManualLock COpensslUtility::sm_OpenSSLLock(500);

namespace {
// Crypto and TLS error strings; never OpenSSL's default configuration.
constexpr uint64_t kInitOptions = 0x200082;
// Deeper nesting of included configuration files is refused.
constexpr int kMaxIncludeDepth = 8;

std::once_flag g_configOnce;

void LogRefusal(const std::string& path, const char* what, const std::string& reason)
{
    ProtectedPathFault fault;
    fault.entry = path;
    fault.reason = reason;
    LogProtectedPathRefusal(path, what, fault);
}

// Whether a module file passes the install-root rule. A link whose folder
// passes it (so only root or this user could have set it) is followed: what
// it names is held to the rule instead, every folder of its resolved path
// (an installation may link a module the system ships). Refusals are logged.
bool ModuleIsSound(const std::string& path, bool* missing = nullptr)
{
    const char* what = "OpenSSL provider module";
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return CheckProtectedPath(path, false, what, missing);
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || !CheckProtectedPath(slash == 0 ? "/" : path.substr(0, slash), true,
                                                          "OpenSSL module folder", missing))
        return false;
    const std::string target = ResolvedPath(path);
    CScopedFd opened;
    const ProtectedPathFault fault = OpenProtectedPath(target, false, opened);
    if (fault.missing) {
        // Nothing is loaded from a link that leads nowhere.
        if (missing != nullptr)
            *missing = true;
        return false;
    }
    if (fault.ok())
        return true;
    const std::string where = fault.entry == target ? "it" : "the folder " + fault.entry + " above it";
    LogRefusal(path, what, "links to " + target + ", which is refused: " + where + " " + fault.reason);
    return false;
}

// Every module a provider may be loaded from by name lies in the module
// folder: each entry there passes the install-root rule, or nothing of the
// configuration is loaded.
bool ModuleFolderIsSound(const std::string& modules)
{
    CScopedFd folder;
    bool missing = false;
    if (!OpenCheckedPath(modules, true, "OpenSSL module folder", folder, &missing))
        return missing;
    const int listed = fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (listing == nullptr) {
        const int error = errno;
        if (listed >= 0)
            close(listed);
        LogRefusal(modules, "OpenSSL module folder", std::string("cannot be listed: ") + strerror(error));
        return false;
    }
    bool sound = true;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        const bool examined = fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (examined && S_ISLNK(info.st_mode)) {
            bool gone = false;
            sound = ModuleIsSound(modules + "/" + name, &gone) || gone;
        } else {
            const bool subfolder = examined && S_ISDIR(info.st_mode);
            CScopedFd opened;
            const std::string reason = OpenProtectedEntry(folder.get(), name, subfolder, opened);
            if (!reason.empty())
                LogRefusal(modules + "/" + name, subfolder ? "OpenSSL module folder" : "OpenSSL provider module",
                           reason);
            sound = reason.empty();
        }
        if (!sound)
            break;
    }
    closedir(listing);
    return sound;
}

// The files the configuration loads code from: each provider's module (its
// "module" value, else its name with ".so", in the module folder unless
// absolute) and each engine's dynamic library.
std::vector<std::string> ConfiguredModules(CONF* conf, const std::string& modules)
{
    std::vector<std::string> files;
    const auto values = [conf](const char* section) {
        STACK_OF(CONF_VALUE)* found = section != nullptr ? NCONF_get_section(conf, section) : nullptr;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int i = 0; i < sk_CONF_VALUE_num(found); ++i) {
            const CONF_VALUE* value = sk_CONF_VALUE_value(found, i);
            pairs.emplace_back(value->name != nullptr ? value->name : "", value->value != nullptr ? value->value : "");
        }
        return pairs;
    };
    const char* application = NCONF_get_string(conf, nullptr, "openssl_conf");
    for (const auto& [kind, listSection] : values(application)) {
        if (kind != "providers" && kind != "engines")
            continue;
        for (const auto& [name, section] : values(listSection.c_str())) {
            std::string module = kind == "providers" ? name + ".so" : "";
            for (const auto& [key, value] : values(section.c_str()))
                if (key == (kind == "providers" ? "module" : "dynamic_path"))
                    module = value;
            if (!module.empty())
                files.push_back(module[0] == '/' ? module : modules + "/" + module);
        }
    }
    ERR_clear_error();
    return files;
}

// Every file a configuration file includes passes the rule, as it does; a
// relative include, which depends on where the program runs, is refused.
bool IncludesAreSound(const std::string& file, int depth)
{
    std::string text;
    if (ReadWholeFile(file, text, 1024 * 1024) != 0)
        return true; // OpenSSL reports what it cannot read
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 8, ".include") != 0)
            continue;
        std::string named = line.substr(start + 8);
        named.erase(0, named.find_first_not_of(" \t="));
        named.erase(named.find_last_not_of(" \t\r") + 1);
        if (named.empty() || named[0] != '/' || depth >= kMaxIncludeDepth) {
            LogRefusal(file, "OpenSSL configuration",
                       "includes '" + named + "', which is not an absolute path or is nested too deep");
            return false;
        }
        struct stat info {};
        const bool folder = stat(named.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        bool missing = false;
        if (!CheckProtectedPath(named, folder, "OpenSSL configuration", &missing))
            return missing;
        std::vector<std::string> included{named};
        if (folder) {
            included.clear();
            std::error_code failed;
            // OpenSSL takes the folder's *.cnf and *.conf files.
            for (const auto& entry : std::filesystem::directory_iterator(named, failed)) {
                const std::string extension = entry.path().extension().string();
                if (extension != ".cnf" && extension != ".conf")
                    continue;
                if (!CheckProtectedPath(entry.path().string(), false, "OpenSSL configuration"))
                    return false;
                included.push_back(entry.path().string());
            }
        }
        for (const std::string& next : included)
            if (!IncludesAreSound(next, depth + 1))
                return false;
    }
    return true;
}

// Whether every file the configuration would load passes the rule: the
// files it includes and the modules it names.
bool ConfigurationFilesAreSound(const std::string& config, const std::string& modules)
{
    if (!IncludesAreSound(config, 0))
        return false;
    OpensslPtr<CONF, NCONF_free> conf(NCONF_new_ex(nullptr, nullptr));
    long line = 0;
    if (!conf || NCONF_load(conf.get(), config.c_str(), &line) != 1) {
        ERR_clear_error();
        return true; // loading it reports what is wrong with it
    }
    for (const std::string& module : ConfiguredModules(conf.get(), modules)) {
        bool missing = false;
        if (!ModuleIsSound(module, &missing) && !missing)
            return false;
    }
    return true;
}
} // namespace

void COpensslUtility::InitOpenSSL(bool cryptoOnly)
{
    CManualLockGuard guard(sm_OpenSSLLock);
    if (cryptoOnly)
        OPENSSL_init_crypto(kInitOptions, nullptr);
    else
        OPENSSL_init_ssl(kInitOptions, nullptr);
    // Once per process, whether or not it worked the first time.
    std::call_once(g_configOnce, [] {
        if (!LoadConfigFile())
            HVX_LOG_DEBUG('E', "Failed to load OpenSSL configuration");
    });
}

bool COpensslUtility::LoadConfigFile()
{
    std::string modules;
    std::string config;
    try {
        const std::string libraries = HvxInstallRoot() + "/lib";
        modules = libraries + "/ossl-modules";
        HVX_LOG_DEBUG('T', "Using modules path: %s", modules.c_str());
        config = libraries + "/openssl.cnf";
        HVX_LOG_DEBUG('T', "Using config file: %s", config.c_str());
    } catch (const std::exception&) {
        HVX_LOG_DEBUG('E', "Unexpected exception while constructing configuration paths.");
        return false;
    }
    // Both run code inside this process: neither is taken where another
    // user could have changed it.
    bool missing = false;
    if (!CheckProtectedPath(config, false, "OpenSSL configuration", &missing) && !missing)
        return false;
    if (!ModuleFolderIsSound(modules) || (!missing && !ConfigurationFilesAreSound(config, modules)))
        return false;
    if (OSSL_PROVIDER_set_default_search_path(nullptr, modules.c_str()) != 1) {
        HVX_LOG_DEBUG('E', "OSSL_PROVIDER_set_default_search_path() failed: %s", GetLastOpenSSLError().c_str());
        return false;
    }
    if (OSSL_LIB_CTX_load_config(nullptr, config.c_str()) != 1) {
        HVX_LOG_DEBUG('E', "OSSL_LIB_CTX_load_config() failed: %s", GetLastOpenSSLError().c_str());
        return false;
    }
    HVX_LOG_DEBUG('T', "Successfully loaded OpenSSL configuration from: %s", config.c_str());
    return true;
}

long COpensslUtility::GetLastOpenSSLError(unsigned long& code, char* text, unsigned long size)
{
    if (text == nullptr || size == 0)
        return OPENSSLUTILITY_ERROR_BAD_PARAMETER;
    std::snprintf(text, size, "%s", "unknown");
    code = ERR_get_error();
    ERR_error_string_n(code, text, size);
    text[size - 1] = '\0';
    ERR_clear_error();
    return 0;
}

std::string COpensslUtility::GetLastOpenSSLError()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    ERR_clear_error();
    return text;
}

long COpensslUtility::GenerateKey(char* text, unsigned size, unsigned count)
{
    if (text == nullptr || 2ULL * count >= size)
        return OPENSSLUTILITY_ERROR_BAD_PARAMETER;
    std::vector<unsigned char> bytes(count);
    long rc = 0;
    if (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) <= 0) {
        unsigned long code = 0;
        char reason[512];
        GetLastOpenSSLError(code, reason, sizeof(reason));
        HVX_LOG_RC('E', "RAND_bytes", code, "%s", reason);
        rc = OPENSSLUTILITY_ERROR_OPENSSL_LIBRARY;
    } else {
        static const char kDigits[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < count; ++i) {
            text[2 * i] = kDigits[bytes[i] >> 4];
            text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
        }
        text[2 * count] = '\0';
    }
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    return rc;
}

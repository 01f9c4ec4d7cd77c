#pragma once
// One CA certificate made trusted the way an administrator does on Debian:
// copied into the machine's CA folder and `openssl rehash`ed, here over a
// private tmpfs of the test sandbox, for the life of the object. Outside the
// sandbox nothing is mounted and Ready() stays false.
#include <openssl/x509.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ScopedTempDir.h"

class TrustedMachineCa {
public:
    explicit TrustedMachineCa(const std::string& caPem, const std::string& name = "test-ca.pem")
        : m_folder(MachineCaFolder()), m_mount(m_folder, 1024 * 1024)
    {
        if (!m_mount.Mounted())
            return;
        std::error_code failed;
        std::filesystem::copy_file(caPem, m_folder + "/" + name, failed);
        std::string output;
        m_ready = !failed && RunBounded("openssl rehash '" + m_folder + "' 2>&1", output) == 0;
    }
    bool Ready() const { return m_ready; }

private:
    static std::string MachineCaFolder()
    {
        char resolved[PATH_MAX];
        return realpath(X509_get_default_cert_dir(), resolved) != nullptr ? resolved : X509_get_default_cert_dir();
    }

    std::string m_folder;
    ScopedTinyTmpfs m_mount;
    bool m_ready = false;
};

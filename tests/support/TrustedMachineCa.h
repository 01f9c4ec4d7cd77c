#pragma once
// One CA certificate made trusted the way an administrator does on Debian:
// copied into the machine's CA folder and `openssl rehash`ed, here over a
// private tmpfs of the test sandbox, for the life of the object. Outside the
// sandbox nothing is mounted and Ready() stays false.
//
// By default the folder then holds the test CA alone. With the machine's set
// kept, the folder's entries and its bundle come along and the test CA joins
// both (as update-ca-certificates adds it), so trust is evaluated against
// everything a user's machine holds.
#include <openssl/x509.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ScopedTempDir.h"

class TrustedMachineCa {
public:
    enum Set { TestCaAlone, MachineSetKept };

    explicit TrustedMachineCa(const std::string& caPem, const std::string& name = "test-ca.pem",
                              Set set = TestCaAlone)
        : m_folder(MachineCaFolder()), m_machine(set == MachineSetKept ? Snapshot(m_folder) : Entries{}),
          m_mount(m_folder, set == MachineSetKept ? 16 * 1024 * 1024 : 1024 * 1024)
    {
        if (!m_mount.Mounted() || (set == MachineSetKept && m_machine.empty()))
            return;
        std::error_code failed;
        for (const Entry& entry : m_machine) {
            const std::string path = m_folder + "/" + entry.name;
            if (entry.isLink)
                std::filesystem::create_symlink(entry.content, path, failed);
            else
                WriteTextFile(path, entry.content);
            if (failed)
                return;
        }
        std::filesystem::copy_file(caPem, m_folder + "/" + name, failed);
        if (failed)
            return;
        if (set == MachineSetKept) {
            const std::string bundle = m_folder + "/" + BundleName();
            WriteTextFile(bundle, ReadTextFileOrEmpty(bundle) + ReadTextFileOrEmpty(caPem));
        }
        std::string output;
        m_ready = RunBounded("openssl rehash '" + m_folder + "' 2>&1", output) == 0;
    }
    bool Ready() const { return m_ready; }

private:
    struct Entry {
        std::string name;
        bool isLink;
        std::string content; // a link's target, or a file's bytes
    };
    using Entries = std::vector<Entry>;

    static std::string MachineCaFolder()
    {
        char resolved[PATH_MAX];
        return realpath(X509_get_default_cert_dir(), resolved) != nullptr ? resolved : X509_get_default_cert_dir();
    }

    // The name of the bundle file in the folder (OpenSSL's default file is a
    // link to it on Debian).
    static std::string BundleName()
    {
        char resolved[PATH_MAX];
        const char* bundle = realpath(X509_get_default_cert_file(), resolved);
        return std::filesystem::path(bundle != nullptr ? bundle : X509_get_default_cert_file()).filename();
    }

    // The folder's links and files, read before the tmpfs hides them.
    static Entries Snapshot(const std::string& folder)
    {
        Entries entries;
        std::error_code failed;
        for (const auto& item : std::filesystem::directory_iterator(folder, failed)) {
            const std::string name = item.path().filename();
            if (item.is_symlink())
                entries.push_back({name, true, std::filesystem::read_symlink(item.path(), failed)});
            else if (item.is_regular_file())
                entries.push_back({name, false, ReadTextFileOrEmpty(item.path())});
        }
        return failed ? Entries{} : entries;
    }

    std::string m_folder;
    Entries m_machine;
    ScopedTinyTmpfs m_mount;
    bool m_ready = false;
};

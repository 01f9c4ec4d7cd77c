#pragma once
// A program of the install root that runs as this process (the package
// downloader, the VPN service application): whoever could change it could
// run code as the user who starts it. It is opened once under the
// install-root rule (foundation/ProtectedPath), and a launch runs only the
// bytes whose code signature was verified, as the team given signed them
// (CProcessApi executes a sealed copy of what it checked).
#include <string>

#include "config/CVerifyFileSignatureCollective.h"
#include "foundation/CProcessApi.h"
#include "foundation/CScopedFd.h"

class CInstalledProgram {
public:
    // what names the program in the log ("installed downloader").
    CInstalledProgram(std::string path, const char* what);
    CInstalledProgram(const CInstalledProgram&) = delete;
    CInstalledProgram& operator=(const CInstalledProgram&) = delete;

    // Opens and checks the program: false when it is missing (not logged)
    // or refused (logged as "Refused the <what> <path>: ...").
    bool Open();
    bool Missing() const { return m_missing; }
    bool Refused() const { return !m_opened && !m_missing; }
    const std::string& Path() const { return m_path; }

    // Makes a launch of the opened program by process verify its signature
    // by team first; the attributes then name the opened file, and the
    // launch's arguments only name it. This object outlives the launch.
    long PrepareLaunch(CProcessApi& process, CProcessApi::ProcessAttributes& attributes, const char* team);

private:
    std::string m_path;
    const char* m_what;
    CScopedFd m_program;
    bool m_opened = false;
    bool m_missing = false;
    CVerifyFileSignatureCollective m_verifier;
};

/*
 * Opens a program file once and keeps its descriptor with the outcome, so that PrepareLaunch can
 * tie a later launch to that descriptor and to a signature check.
 */
#include "config/CInstalledProgram.h"

#include <utility>

#include "foundation/ProtectedPath.h"

CInstalledProgram::CInstalledProgram(std::string path, const char* what) : m_path(std::move(path)), m_what(what) {}

bool CInstalledProgram::Open()
{
    m_opened = OpenCheckedPath(m_path, false, m_what, m_program, &m_missing);
    return m_opened;
}

long CInstalledProgram::PrepareLaunch(CProcessApi& process, CProcessApi::ProcessAttributes& attributes,
                                      const char* team)
{
    // Without a successful Open, neither attributes nor process is touched.
    if (!m_opened)
        return PROCESS_API_ERROR_BAD_HANDLE;
    attributes.verifySignature = true;
    attributes.firstSigner = team;
    attributes.programFd = m_program.get();
    return process.SetVerifyFileSignature(&m_verifier);
}

// Questions state reporting asks on every disconnect, from the agent's thread.
// The pending certificate request and the backup-host list belong to the
// connect thread and have no lock a reader on another thread could take, so
// until they do both answers are no (which is not an error).
#include "connect/ConnectMgr.h"

bool ConnectMgr::hasPendingEnrollmentCertRequest()
{
    return false;
}

bool ConnectMgr::hasBackupServers()
{
    return false;
}

/*
 * Empties a start-parameter record once it has been sent or given up, and decides which agent
 * states count as an established tunnel; neither function keeps state of its own.
 */
#include "connect/IConnectAgent.h"

#include "ipc/CStateTlv.h"

// Also runs when fillStartParams() fails midway, so it must cope with a partly filled record.
void IConnectAgent::ClearStartParams(START_PARAMS& parameters)
{
    parameters.profileName.clear();
    parameters.vpnType = ConnectProtocolType{};
    parameters.authMethod = USER_AUTH_METHOD{};
    for (std::string* text : {&parameters.sgUrl, &parameters.primarySgIpAddr, &parameters.secondarySgIpAddr,
                              &parameters.invokedByCode, &parameters.ikeIdentity, &parameters.cfgModules,
                              &parameters.cfgServerCertTp, &parameters.proxyString, &parameters.proxyHost,
                              &parameters.proxyPort, &parameters.proxyRealm, &parameters.proxyMessage})
        text->clear();
    // A plain clear() only sets the length to zero and can leave the secret's bytes in the buffer,
    // so these go through Reset instead.
    for (SecureString<std::string>* secret :
         {&parameters.sgCookie, &parameters.proxyUser, &parameters.proxyPassword, &parameters.proxyAuthority})
        SecureString<std::string>::Reset(static_cast<std::string&>(*secret));
    parameters.proxyType = 0;
    // The blobs belong to the caller; only the references go.
    parameters.encryptedProxyUser = {};
    parameters.encryptedProxyPassword = {};
    parameters.encryptedProxyAuthority = {};
    parameters.certificateInfo.Clear();
    parameters.aggAuthCertificateInfo.Clear();
}

bool IConnectAgent::IsTunnelUp(STATE state)
{
    // Wider than the check in tunnelWaitResult(), which accepts STATE_CONNECTED alone: a paused or
    // reconnecting session still counts here.
    return state == STATE_CONNECTED || state == STATE_RECONNECTING || state == STATE_PAUSING ||
           state == STATE_PAUSED;
}

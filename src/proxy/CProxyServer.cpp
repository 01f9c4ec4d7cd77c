/*
 * Compares, resets and prints proxy entries, and steps a cursor through a list of them. A walk
 * starts with NextProxyServer and restart set to true, goes on with restart false, and reads each
 * entry through GetCurProxyServer until a step returns false.
 */
#include "proxy/CProxyServer.h"

#include "foundation/CAppLog.h"

bool CProxyServer::operator==(const CProxyServer& other) const
{
    return m_name == other.m_name && m_port == other.m_port && m_address == other.m_address &&
           m_local == other.m_local;
}

void CProxyServer::Clear()
{
    m_name.clear();
    m_port = 0;
    m_address = CIPAddr();
    m_local = false;
}

std::string CProxyServer::ToString() const
{
    if (m_address.isZero())
        return m_name + ":" + std::to_string(m_port);
    return std::string("[") + m_address.getIPAddrStr() + "]:" + std::to_string(m_port);
}

void CProxyServerList::AddProxyServerToList(const CProxyServer& server) { m_servers.push_back(server); }

void CProxyServerList::ClearProxyServerList()
{
    m_servers.clear();
    m_cursor = 0;
    m_cursorValid = false;
}

bool CProxyServerList::NextProxyServer(bool& restart)
{
    // Clearing the flag lets a caller loop on one variable: with two servers the calls give index
    // 0, index 1, then false at 2.
    if (restart) {
        m_cursor = 0;
        restart = false;
    } else {
        // A walk that has ended, or was never started, stays ended until a restart, even if
        // servers are added meanwhile.
        if (!m_cursorValid)
            return false;
        ++m_cursor;
    }
    m_cursorValid = m_cursor < m_servers.size();
    return m_cursorValid;
}

const CProxyServer& CProxyServerList::GetCurProxyServer() const
{
    return m_cursorValid && m_cursor < m_servers.size() ? m_servers[m_cursor] : m_emptyServer;
}

void CProxyServerList::ClearLocalOrRemoteProxyServers(bool local)
{
    for (auto it = m_servers.begin(); it != m_servers.end();) {
        if (it->m_local == local) {
            HVX_LOG_DEBUG('I', "Delete %s proxy server %s", local ? "local" : "remote", it->ToString().c_str());
            it = m_servers.erase(it);
        } else {
            ++it;
        }
    }
    // Erasing shifts the indexes, so the cursor returns to the first remaining server, which is
    // current at once without a NextProxyServer call.
    m_cursor = 0;
    m_cursorValid = !m_servers.empty();
}

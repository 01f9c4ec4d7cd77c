/*
 * Defines the proxy entry as a plain value and a list that owns its entries by value and marks the
 * current one by index, so a copied list also keeps its place in the walk.
 */
#pragma once
// One HTTP proxy server and the ordered list of them with a walking cursor.
#include <string>
#include <vector>

#include "net/CIPAddr.h"

class CProxyServer {
public:
    CProxyServer() = default;
    CProxyServer(const CProxyServer& other) = default;
    CProxyServer& operator=(const CProxyServer& other) = default;
    virtual ~CProxyServer() = default;
    bool operator==(const CProxyServer& other) const;

    void Clear();
    // host:port, or [address]:port when the address is known.
    std::string ToString() const;

    std::string m_name;
    unsigned short m_port = 0;
    CIPAddr m_address;
    bool m_local = false;
};

class CProxyServerList {
public:
    CProxyServerList() = default;
    CProxyServerList(const CProxyServerList& other) = default;
    CProxyServerList& operator=(const CProxyServerList& other) = default;
    virtual ~CProxyServerList() = default;

    void AddProxyServerToList(const CProxyServer& server);
    void ClearProxyServerList();
    bool NextProxyServer(bool& restart);
    const CProxyServer& GetCurProxyServer() const;
    void ClearLocalOrRemoteProxyServers(bool local);
    const std::vector<CProxyServer>& GetServers() const { return m_servers; }

protected:
    std::vector<CProxyServer> m_servers;
    unsigned m_cursor = 0;
    // False before the first step and after the walk runs off the end; m_cursor selects a server
    // only while this is true.
    bool m_cursorValid = false;
    // GetCurProxyServer returns a reference to this when no server is current, so it has to live
    // as long as the list.
    CProxyServer m_emptyServer;
};

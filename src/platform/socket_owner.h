#pragma once
// Who owns the other end of a local TCP connection. The kernel keeps the
// owner's uid with every socket; both ends of a loopback connection appear in
// its socket tables, so the peer's socket is found by the connection's
// addresses seen from the other side.
#include <sys/socket.h>
#include <sys/types.h>

// local and remote are this end's addresses (AF_INET or AF_INET6). Returns 0
// and the owner's uid, ENOENT when no live socket matches, or the errno of a
// table that cannot be read.
int socket_peer_owner_uid(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& owner);

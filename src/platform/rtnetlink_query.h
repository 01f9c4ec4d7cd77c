#pragma once
// Routing questions asked of the kernel over rtnetlink: the default routes of
// the main table, and the route (with its MTU) the kernel picks towards one
// destination. Every exchange is bounded by a receive time-out.
#include <sys/socket.h>

#include <cstdint>
#include <vector>

struct rtnl_default_route {
    int family = 0;               // AF_INET or AF_INET6
    unsigned oif = 0;             // output interface index, 0 when none
    bool has_gateway = false;
    sockaddr_storage gateway{};   // the next hop when has_gateway
    uint32_t priority = 0;        // the route's metric: lower is preferred
};

// The default routes (destination length 0) of the main table for family, in
// the kernel's order. 0, or an errno.
int rtnl_list_default_routes(int family, std::vector<rtnl_default_route>& routes);

// The route the kernel takes towards destination (AF_INET or AF_INET6): its
// output interface and MTU (0 when the route carries no MTU of its own and the
// kernel has learnt none for the path). 0, or an errno (ENETUNREACH when no
// route leads there).
int rtnl_get_route_mtu(const sockaddr& destination, unsigned& oif, unsigned& mtu);

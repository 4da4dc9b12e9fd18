// Endpoint sockets: opening them, sending, broadcast and multicast groups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isc/assertions.h"
#include "ntp_io.h"
#include "quor/globals.h"
#include "quor/iosignal.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/textconv.h"
#include "quor/utilities.h"

// Opens and binds the UDP sockets behind endpoints, sends packets through them, and starts and
// stops broadcast and multicast reception. open_socket is the shared way to a ready socket;
// io_setbclient uses it for an endpoint's second descriptor, bfd, and io_multicast_add for a new
// endpoint bound to the group address. Sending goes through sendpkt, which uses the given endpoint
// for unicast and walks a list of endpoints for multicast. EP_BCASTOPEN and EP_MCASTOPEN in an
// endpoint's flags record what is open, and the functions that open, skip or close rely on them.
unsigned long packets_sent;
unsigned long packets_notsent;
unsigned long io_timereset;
int broadcast_client_enabled;

namespace {

// Applied through IP_TOS to IPv4 sockets only; open_socket logs a failure and carries on.
constexpr int kIpTos = 0xb8;
constexpr char kMcastPrefix[] = "\tMCAST\t***** ";

const char* family_suffix(const sockaddr_u* a) {
    return a->sa.sa_family == AF_INET6 ? "6" : "";
}

// interf may be null, in which case the flags print as 0.
void log_bind_failure(int fd, const sockaddr_u* addr, const endpt* interf) {
    // The address text shows a scope itself; it is added only where the
    // text has none, so it appears once.
    const char* text = socktoa(addr);
    char scope[16] = "";
    if (addr->sa.sa_family == AF_INET6 && addr->sa6.sin6_scope_id != 0 &&
        std::strchr(text, '%') == nullptr)
        std::snprintf(scope, sizeof(scope), "%%%d", static_cast<int>(addr->sa6.sin6_scope_id));
    msyslog(LOG_ERR, "bind(%d) AF_INET%s %s%s#%d%s flags 0x%x failed: %m", fd, family_suffix(addr),
            text, scope, sockaddr_port(addr), addr_ismulticast(addr) ? " (multicast)" : "",
            interf != nullptr ? interf->flags : 0U);
}

// The two options are given different types here: one byte for IPv4, an int for IPv6. last_ttl
// changes only on success, so after a failure the next multicast send with that ttl tries again.
void set_multicast_ttl(endpt* ep, int ttl) {
    int rc;
    if (ep->family == AF_INET) {
        const unsigned char t = static_cast<unsigned char>(ttl);
        rc = setsockopt(ep->fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof(t));
    } else {
        rc = setsockopt(ep->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
    }
    if (rc == 0)
        ep->last_ttl = ttl;
    else
        msyslog(LOG_ERR, "setsockopt IP_MULTICAST_TTL/IPV6_MULTICAST_HOPS fails on address %s: %m",
                socktoa(&ep->sin));
}

// The outcome shows only in the counters of the endpoint and of the whole program. A failed send
// is neither reported to the caller nor tried again.
void send_from(endpt* ep, const sockaddr_u* dest, int ttl, const void* pkt, int len, bool mcast) {
    if (debug >= 2)
        mprintf("%ssendpkt(%d, dst=%s, src=%s, ttl=%d, len=%d)\n", mcast ? kMcastPrefix : "",
                ep->fd, socktoa(dest), socktoa(&ep->sin), ttl, len);
    // last_ttl spares a system call per packet: sends with ttl 5, 5 and 7 set the option at most
    // twice if the calls succeed. A ttl of 0 or less leaves the socket's present setting in force.
    if (mcast && ttl > 0 && ttl != ep->last_ttl) set_multicast_ttl(ep, ttl);
    const ssize_t n =
        sendto(ep->fd, pkt, static_cast<size_t>(len), 0, &dest->sa, sockaddr_len(dest));
    if (n == -1) {
        ++ep->notsent;
        ++packets_notsent;
    } else {
        ++ep->sent;
        ++packets_sent;
    }
}

// Leave the group on one endpoint; 1 when done (or nothing to do).
int leave_group(endpt* iface, const sockaddr_u* maddr) {
    if (maddr->sa.sa_family == AF_INET) {
        ip_mreq mreq{};
        mreq.imr_multiaddr = maddr->sa4.sin_addr;
        // Leave as the group was joined (any local address): a group
        // endpoint's own address is the group, which the kernel refuses.
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(iface->fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            msyslog(
                LOG_ERR,
                "setsockopt IP_DROP_MEMBERSHIP failed: %m on socket %d, addr %s for %x / %x (%s)",
                iface->fd, socktoa(&iface->sin), mreq.imr_multiaddr.s_addr,
                mreq.imr_interface.s_addr, socktoa(maddr));
            return 0;
        }
    } else {
        ipv6_mreq mreq6{};
        mreq6.ipv6mr_multiaddr = maddr->sa6.sin6_addr;
        // This must be the index used in socket_multicast_enable, as the kernel looks up a
        // membership by group and interface.
        mreq6.ipv6mr_interface = iface->ifindex;
        if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &mreq6, sizeof(mreq6)) != 0) {
            msyslog(LOG_ERR,
                    "setsockopt IPV6_LEAVE_GROUP failure: %m on socket %d, addr %s for %d (%s)",
                    iface->fd, socktoa(&iface->sin), static_cast<int>(iface->ifindex),
                    socktoa(maddr));
            return 0;
        }
    }
    return 1;
}

} // namespace

bool addr_ismulticast(const sockaddr_u* maddr) {
    const bool mc = sockaddr_is_multicast(maddr);
    if (!mc && debug >= 4) mprintf("address %s is not multicast\n", socktoa(maddr));
    return mc;
}

// Returns a bound, non-blocking, signal-driven descriptor that is in the descriptor list, or -1.
// bcast asks for broadcast permission on IPv4 and quiets bind errors. interf may be null; it is
// used for log text and for marking the endpoint as able to broadcast.
int open_socket(const sockaddr_u* addr, int bcast, int turn_off_reuse, endpt* interf) {
    if (addr->sa.sa_family == AF_INET6 && !ipv6_works) return -1;

    int fd = socket(addr->sa.sa_family, SOCK_DGRAM, 0);
    if (fd == -1) {
        // Logging may change errno, so the value is kept for the test below and put back for the
        // second %m.
        const int err = errno;
        msyslog(LOG_ERR, "socket(AF_INET%s, SOCK_DGRAM, 0) failed on address %s: %m",
                family_suffix(addr), socktoa(addr));
        // A protocol the kernel doesn't support costs only this socket. Other errors from socket()
        // end the process.
        if (err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == EPFNOSUPPORT) return -1;
        errno = err;
        msyslog(LOG_ERR,
                "unexpected socket() error %m code %d (not EPROTONOSUPPORT nor EAFNOSUPPORT nor "
                "EPFNOSUPPORT) - exiting",
                err);
        exit(1);
    }
    // move_fd may hand back a different number, so only its result may be used from here on.
    fd = move_fd(fd);

    // The option has to be in place before bind, which is where the kernel checks for an address
    // already in use. The flag is inverted: turn_off_reuse of 0 sets the option to 1.
    const int on = turn_off_reuse ? 0 : 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        msyslog(LOG_ERR, "setsockopt SO_REUSEADDR %s fails for address %s: %m",
                turn_off_reuse ? "off" : "on", socktoa(addr));
        close(fd);
        return -1;
    }
    if (addr->sa.sa_family == AF_INET) {
        const int tos = kIpTos;
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0)
            msyslog(LOG_ERR, "setsockopt IP_TOS (%02x) fails on address %s: %m", tos,
                    socktoa(addr));
        if (bcast) socket_broadcast_enable(interf, fd, addr);
    } else {
        // Keep the IPv6 wildcard socket to IPv6, so the IPv4 wildcard can
        // bind the same port.
        const int v6only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }

    // Done before bind, so that packets arriving right after it already carry a stamp. A failure
    // is logged inside and doesn't stop the socket from opening.
    enable_arrival_stamps(fd, addr);

    if (bind(fd, &addr->sa, sockaddr_len(addr)) != 0) {
        // For a broadcast address the failure is logged here only at debug levels above 1.
        if (!bcast || debug > 1) log_bind_failure(fd, addr, interf);
        close(fd);
        return -1;
    }
    if (debug >= 4)
        mprintf("bind(%d) AF_INET%s, addr %s%%%d#%d, flags 0x%x\n", fd, family_suffix(addr),
                socktoa(addr),
                addr->sa.sa_family == AF_INET6 ? static_cast<int>(addr->sa6.sin6_scope_id) : 0,
                sockaddr_port(addr), interf != nullptr ? interf->flags : 0U);

    make_socket_nonblocking(fd);
    init_socket_sig(fd);
    // From here on the descriptor belongs to the list and must be closed with
    // close_and_delete_fd_from_list, as io_unsetbclient does. The error paths above come before
    // this step, so a plain close is enough there.
    add_fd_to_list(fd, 0);
    if (debug >= 4) mprintf("flags for fd %d: 0x%x\n", fd, fcntl(fd, F_GETFL, 0));
    return fd;
}

// Asks the kernel to attach its own receive time, in nanoseconds, to each datagram as a control
// message. Returns false where the option is refused or was not known when building.
bool enable_arrival_stamps(int fd, const sockaddr_u* addr) {
#ifdef SO_TIMESTAMPNS
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0) return true;
    msyslog(LOG_ERR, "setsockopt SO_TIMESTAMPNS fails on address %s: %m", socktoa(addr));
#else
    (void)fd;
    (void)addr;
#endif
    return false;
}

// For a multicast dest, ep is not used: one copy goes out through each endpoint on the IPv4 or
// IPv6 multicast list, linked by mclink. For unicast, ep chooses the socket and may be null, in
// which case nothing is sent.
void sendpkt(const sockaddr_u* dest, endpt* ep, int ttl, const void* pkt, int len) {
    const bool mcast = addr_ismulticast(dest);
    endpt* first = ep;
    if (mcast) first = dest->sa.sa_family == AF_INET ? mc4_list : mc6_list;
    // Covers both a unicast call without an endpoint and an empty multicast list. Neither changes
    // the counters.
    if (first == nullptr) {
        if (debug >= 2)
            mprintf("%ssendpkt(dst=%s, ttl=%d, len=%d): no interface - IGNORED\n",
                    mcast ? kMcastPrefix : "", socktoa(dest), ttl, len);
        return;
    }
    if (!mcast) {
        send_from(ep, dest, ttl, pkt, len, false);
        return;
    }
    for (endpt* e = first; e != nullptr; e = e->mclink)
        send_from(e, dest, ttl, pkt, len, true);
}

// Linux lets two UDP sockets share an address and port only if SO_REUSEADDR is set on both, so the
// sockets already open are switched before another is opened. Wildcard endpoints keep their own
// setting.
void set_reuseaddr(int flag) {
    for (endpt* ep = ep_list; ep != nullptr; ep = ep->link) {
        if (ep->flags & EP_WILDCARD) continue;
        if (ep->fd != -1 && setsockopt(ep->fd, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(flag)) != 0)
            msyslog(LOG_ERR, "set_reuseaddr: setsockopt(%s, SO_REUSEADDR, %s) failed: %m",
                    socktoa(&ep->sin), flag ? "on" : "off");
    }
}

// IPv6 has no broadcast, so the socket option is touched for IPv4 only. iface may be null when
// there is no endpoint to mark.
int socket_broadcast_enable(endpt* iface, int fd, const sockaddr_u* maddr) {
    if (maddr->sa.sa_family == AF_INET) {
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
            msyslog(LOG_ERR, "setsockopt(SO_BROADCAST) enable failure on address %s: %m",
                    socktoa(maddr));
        else if (debug >= 2)
            mprintf("Broadcast enabled on socket %d for address %s\n", fd, socktoa(maddr));
    }
    if (iface != nullptr) iface->flags |= EP_BCASTXMIT;
    return 1;
}

// An endpoint without an open socket is left alone.
void enable_broadcast(endpt* iface, const sockaddr_u* baddr) {
    if (iface->fd >= 0) socket_broadcast_enable(iface, iface->fd, baddr);
}

// Stops multicasts sent from this socket from being looped back to listeners on the same host. The
// families must agree, because maddr selects the option while the socket belongs to iface.
void enable_multicast_if(endpt* iface, const sockaddr_u* maddr) {
    REQUIRE(maddr->sa.sa_family == iface->family);
    if (maddr->sa.sa_family == AF_INET) {
        const unsigned char off = 0;
        if (setsockopt(iface->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) != 0)
            msyslog(LOG_ERR,
                    "setsockopt IP_MULTICAST_LOOP failed: %m on socket %d, addr %s for multicast "
                    "address %s",
                    iface->fd, socktoa(&iface->sin), socktoa(maddr));
    } else {
        const int off = 0;
        if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off)) != 0)
            msyslog(LOG_ERR,
                    "setsockopt IPV6_MULTICAST_LOOP failed: %m on socket %d, addr %s for "
                    "multicast address %s",
                    iface->fd, socktoa(&iface->sin), socktoa(maddr));
    }
}

// Joins the group on iface's socket and returns 1, or 0 if the kernel refuses, in which case flags
// and count stay as they were.
int socket_multicast_enable(endpt* iface, const sockaddr_u* maddr) {
    if (maddr->sa.sa_family == AF_INET) {
        ip_mreq mreq{};
        mreq.imr_multiaddr = maddr->sa4.sin_addr;
        // INADDR_ANY leaves the choice of interface to the kernel's routing; the IPv6 branch names
        // the endpoint's interface index instead.
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(iface->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            msyslog(
                LOG_ERR,
                "setsockopt IP_ADD_MEMBERSHIP failed: %m on socket %d, addr %s for %x / %x (%s)",
                iface->fd, socktoa(&iface->sin), mreq.imr_multiaddr.s_addr,
                mreq.imr_interface.s_addr, socktoa(maddr));
            return 0;
        }
        if (debug >= 4)
            mprintf("Added IPv4 multicast membership on socket %d, addr %s for %x / %x (%s)\n",
                    iface->fd, socktoa(&iface->sin), mreq.imr_multiaddr.s_addr,
                    mreq.imr_interface.s_addr, socktoa(maddr));
    } else {
        ipv6_mreq mreq6{};
        mreq6.ipv6mr_multiaddr = maddr->sa6.sin6_addr;
        mreq6.ipv6mr_interface = iface->ifindex;
        if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq6, sizeof(mreq6)) != 0) {
            msyslog(LOG_ERR,
                    "setsockopt IPV6_JOIN_GROUP failed: %m on socket %d, addr %s for interface %u "
                    "(%s)",
                    iface->fd, socktoa(&iface->sin), mreq6.ipv6mr_interface, socktoa(maddr));
            return 0;
        }
        if (debug >= 4)
            mprintf("Added IPv6 multicast group on socket %d, addr %s for interface %u (%s)\n",
                    iface->fd, socktoa(&iface->sin), mreq6.ipv6mr_interface, socktoa(maddr));
    }
    iface->flags |= EP_MCASTOPEN;
    // Counts the groups joined on this endpoint, so that socket_multicast_disable knows when the
    // last one is gone.
    ++iface->num_mcast;
    return 1;
}

// Returns 1 when the group was left or is not in the address list, and 0 when the kernel refused;
// a refusal leaves the count and flag unchanged.
int socket_multicast_disable(endpt* iface, const sockaddr_u* maddr) {
    if (find_addr_in_list(maddr) == nullptr) {
        if (debug >= 4) mprintf("socket_multicast_disable(%s): not found\n", socktoa(maddr));
        return 1;
    }
    if (!leave_group(iface, maddr)) return 0;
    if (iface->num_mcast > 0) --iface->num_mcast;
    // The flag goes only with the last group. With two groups joined, leaving one brings the count
    // to 1 and keeps EP_MCASTOPEN; leaving the other brings it to 0 and clears it.
    if (iface->num_mcast == 0) iface->flags &= ~EP_MCASTOPEN;
    return 1;
}

// Opens a socket on the broadcast address of each suitable endpoint: one with EP_BROADCAST that is
// neither wildcard nor loopback and doesn't ignore packets. broadcast_client_enabled ends up as 1
// if at least one such socket is open.
void io_setbclient() {
    int nif = 0;
    set_reuseaddr(1);
    for (endpt* ep = ep_list; ep != nullptr; ep = ep->link) {
        if ((ep->flags & (EP_WILDCARD | EP_LOOPBACK)) || ep->ignore_packets ||
            !(ep->flags & EP_BROADCAST))
            continue;
        INSIST(ep->family == AF_INET);
        // An endpoint left open by an earlier call is counted but not opened again, so calling
        // this twice neither leaks a descriptor nor switches the broadcast client off.
        if (ep->flags & EP_BCASTOPEN) {
            ++nif;
            continue;
        }
        ep->bfd = open_socket(&ep->bcast, 1, 0, ep);
        if (ep->bfd != -1) {
            ++nif;
            ep->flags |= EP_BCASTOPEN;
            msyslog(LOG_INFO, "Listen for broadcasts to %s on interface #%d %s",
                    socktoa(&ep->bcast), ep->ifnum, ep->name);
        } else if (errno != EADDRINUSE) {
            msyslog(LOG_INFO, "failed to listen for broadcasts to %s on interface #%d %s",
                    socktoa(&ep->bcast), ep->ifnum, ep->name);
        }
    }
    // Reuse was needed only while the broadcast sockets were being opened.
    set_reuseaddr(0);
    if (nif > 0) {
        broadcast_client_enabled = 1;
        if (debug >= 1) mprintf("io_setbclient: listening to %d broadcast addresses\n", nif);
    } else {
        broadcast_client_enabled = 0;
        msyslog(LOG_ERR, "Unable to listen for broadcasts, no broadcast interfaces available");
    }
}

// Closes just the broadcast descriptors; the endpoints and their main sockets stay in use.
void io_unsetbclient() {
    for (endpt* ep = ep_list; ep != nullptr; ep = ep->link) {
        if ((ep->flags & EP_WILDCARD) || !(ep->flags & EP_BCASTOPEN) || ep->bfd == -1) continue;
        msyslog(LOG_INFO, "stop listening for broadcasts to %s on interface #%d %s",
                socktoa(&ep->bcast), ep->ifnum, ep->name);
        close_and_delete_fd_from_list(ep->bfd);
        // The descriptor and the flag are reset together: io_setbclient would take an endpoint
        // still flagged EP_BCASTOPEN as listening and never reopen it.
        ep->bfd = -1;
        ep->flags &= ~EP_BCASTOPEN;
    }
    broadcast_client_enabled = 0;
}

// Gives the group an endpoint of its own, or falls back to the wildcard endpoint of the same
// family, then joins the group there. An address that isn't multicast is passed over without
// effect.
void io_multicast_add(const sockaddr_u* addr) {
    if (!addr_ismulticast(addr)) return;
    // Only an entry whose endpoint has a group open counts as a duplicate.
    if (find_flagged_addr_in_list(addr, EP_MCASTOPEN) != nullptr) {
        msyslog(LOG_INFO, "Duplicate request found for multicast address %s", socktoa(addr));
        return;
    }

    endpt* ep = new_interface(nullptr);
    ep->sin = *addr;
    // Any port in addr is replaced in the endpoint by NTP_PORT.
    if (ep->sin.sa.sa_family == AF_INET)
        ep->sin.sa4.sin_port = htons(NTP_PORT);
    else
        ep->sin.sa6.sin6_port = htons(NTP_PORT);
    ep->family = ep->sin.sa.sa_family;
    ep->mask.sa.sa_family = ep->sin.sa.sa_family;
    // An all-ones mask makes the endpoint stand for the group address alone, not for a subnet.
    if (ep->family == AF_INET)
        ep->mask.sa4.sin_addr.s_addr = 0xffffffffU;
    else
        std::memset(&ep->mask.sa6.sin6_addr, 0xff, sizeof(in6_addr));
    set_reuseaddr(1);
    ep->fd = open_socket(&ep->sin, 0, 0, ep);

    if (ep->fd != -1) {
        // The endpoint is completed before add_interface makes it known to the rest of the
        // program.
        ep->ignore_packets = 0;
        ep->flags |= EP_MCASTIF;
        std::snprintf(ep->name, sizeof(ep->name), "%s", "multicast");
        if (debug >= 2) print_interface(ep, "multicast add ", "\n");
        add_interface(ep);
        log_listen_address(ep);
    } else {
        // The new endpoint never reached add_interface, so it is discarded here, and ep must be
        // pointed at the wildcard endpoint before it is used again. That one may be null too,
        // which ends the attempt.
        delete_interface(ep);
        ep = addr->sa.sa_family == AF_INET ? any_interface : any6_interface;
        if (ep == nullptr) {
            msyslog(LOG_ERR, "No multicast socket available to use for address %s", socktoa(addr));
            return;
        }
        ep->bcast = *addr;
        msyslog(LOG_ERR, "multicast address %s using wildcard interface #%d %s", socktoa(addr),
                ep->ifnum, ep->name);
    }

    if (socket_multicast_enable(ep, addr))
        msyslog(LOG_INFO, "Joined %s socket to multicast group %s", socktoa(&ep->sin),
                socktoa(addr));
    else
        msyslog(LOG_ERR, "Failed to join %s socket to multicast group %s", socktoa(&ep->sin),
                socktoa(addr));
    // Ties the address to the endpoint in use, own or wildcard, so that later lookups by address,
    // such as those in io_multicast_del, find it.
    add_addr_to_list(addr, ep);
}

// The groups are left first and the list entries removed after, because socket_multicast_disable
// does nothing for an address that is no longer in the list.
void io_multicast_del(const sockaddr_u* addr) {
    if (!addr_ismulticast(addr)) {
        msyslog(LOG_ERR, "invalid multicast address %s", socktoa(addr));
        return;
    }
    // Visit each endpoint joined to the group once: a failed leave, or an
    // endpoint that keeps EP_MCASTOPEN for other groups, must not make the
    // walk start over for ever.
    for (endpt* ep : flagged_endpoints_for_addr(addr, EP_MCASTOPEN))
        socket_multicast_disable(ep, addr);
    // The address may be listed more than once, so entries are removed until none is found. Each
    // pass must take at least one away for the loop to end.
    while (find_addr_in_list(addr) != nullptr)
        delete_addr_from_list(addr);
}

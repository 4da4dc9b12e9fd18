// Endpoint records, their lists, the address list and the interface scan.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "isc/assertions.h"
#include "isc/interfaceiter.h"
#include "isc/netaddr.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_restrict.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/iosignal.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/ntp_worker.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "quord.h"

// Endpoints live on ep_list, which owns them, and may also be on a multicast list through mclink
// and in the address list that maps addresses to endpoints. Startup binds the wildcards first,
// then scans the system's interfaces; each later scan flips sys_interphase, refreshes or creates
// an endpoint per address, and deletes those whose phase was not brought up to date. An endpoint
// must be off every list, its sockets closed and its associations detached before it is freed.
endpt* ep_list;
int ninterfaces;
endpt* mc4_list;
endpt* mc6_list;
endpt* any_interface;
endpt* any6_interface;
endpt* wildipv4;
endpt* wildipv6;
endpt* loopback_interface;
uint16_t sys_interphase;
int sys_ifnum;
int interface_interval;

namespace {

// Maps one address to the endpoint that receives for it. The entry does not own ep, so
// remove_interface clears an endpoint's entries before the endpoint is freed.
struct remaddr {
    remaddr* link;
    sockaddr_u addr;
    endpt* ep;
};
remaddr* remoteaddr_list;
bool sockets_opened;

void trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(int level, const char* fmt, ...) {
    if (debug < level) return;
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 511 characters. The finished text is then passed as an argument
    // to "%s", so a percent sign in it is not taken as a format again.
    char text[512];
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    mprintf("%s", text);
}

void set_all_ones_mask(sockaddr_u* mask, int family) {
    // Clearing the whole union first leaves port and scope at zero, so only the family and the
    // address bits are set.
    std::memset(mask, 0, sizeof(*mask));
    mask->sa.sa_family = static_cast<sa_family_t>(family);
    if (family == AF_INET)
        mask->sa4.sin_addr.s_addr = 0xffffffffU;
    else
        std::memset(&mask->sa6.sin6_addr, 0xff, sizeof(in6_addr));
}

void set_port(sockaddr_u* sa, unsigned short port) {
    if (sa->sa.sa_family == AF_INET)
        sa->sa4.sin_port = htons(port);
    else
        sa->sa6.sin6_port = htons(port);
}

// Properties of an IPv6 address that decide which one of an interface's
// addresses sends its multicast packets.
struct v6_props {
    bool scopelocal;
    bool privacy;
    bool universal_iid;
};

v6_props props_of(const endpt* ep) {
    const uint8_t* a = ep->sin.sa6.sin6_addr.s6_addr;
    v6_props p{};
    // Matches fe80::/10 (link-local) and fec0::/10 (site-local). For fe80::1 the second octet 0x80
    // masks to 0x80; for fec0::1, 0xc0 masks to 0xc0.
    p.scopelocal = a[0] == 0xfe && ((a[1] & 0xc0) == 0x80 || (a[1] & 0xc0) == 0xc0);
    p.privacy = (ep->flags & EP_PRIVACY) != 0;
    // This is the universal/local bit of a modified EUI-64 interface identifier. An address ending
    // in 021a:2bff:fe3c:4d5e has 0x02 in octet 8, so it counts as universal.
    p.universal_iid = (a[8] & 0x02) != 0;
    return p;
}

void trace_props(const char* what, const endpt* ep, const v6_props& p) {
    trace(4, "%s %s%s%s%s\n", what, socktoa(&ep->sin), p.scopelocal ? " link/scope-local" : "",
          p.universal_iid ? " univ-IID" : "", p.privacy ? " privacy" : "");
}

// Follows mclink, not link, so the endpoint stays on ep_list. Walking the address of each pointer
// lets the head and a middle entry be removed in the same way. False means that ep was not on the
// list.
bool unlink_from(endpt** head, endpt* ep) {
    for (endpt** pp = head; *pp != nullptr; pp = &(*pp)->mclink) {
        if (*pp == ep) {
            *pp = ep->mclink;
            ep->mclink = nullptr;
            return true;
        }
    }
    return false;
}

// Should the new endpoint stay off the list because of entry, or should
// entry make room for it?
enum class mc_verdict { keep_both, skip_new, drop_entry };

mc_verdict compare_v6(const endpt* ep, const v6_props& np, const endpt* entry) {
    const v6_props ep_props = props_of(entry);
    trace_props("add_interface mcast-capable scan", entry, ep_props);
    const bool samenet = addr_samesubnet(&ep->sin, &ep->mask, &entry->sin, &entry->mask);
    // A wider-scope address beats a link-local or site-local one even across subnets. Within one
    // subnet, a non-privacy address beats a privacy one and a universal identifier beats one that
    // is not. For example, a new fe80:: address is skipped when the interface already lists a
    // global address. When the two rules point in opposite directions, skip_new wins because it is
    // tested first.
    if ((np.scopelocal && !ep_props.scopelocal) ||
        (samenet &&
         ((np.privacy && !ep_props.privacy) || (!np.universal_iid && ep_props.universal_iid))))
        return mc_verdict::skip_new;
    if ((ep_props.scopelocal && !np.scopelocal) ||
        (samenet &&
         ((ep_props.privacy && !np.privacy) || (!ep_props.universal_iid && np.universal_iid))))
        return mc_verdict::drop_entry;
    return mc_verdict::keep_both;
}

void set_multicast_if(endpt* ep) {
    // An endpoint without a socket has nothing to set.
    if (ep->fd < 0) return;
    if (ep->family == AF_INET) {
        in_addr a = ep->sin.sa4.sin_addr;
        if (setsockopt(ep->fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) != 0)
            msyslog(LOG_ERR, "setsockopt IP_MULTICAST_IF %s fails: %m", socktoa(&ep->sin));
        return;
    }
    unsigned idx = ep->ifindex;
    // The failure is logged only when the address's scope id differs from the interface index;
    // when they are equal it is passed over silently.
    if (setsockopt(ep->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx)) != 0 &&
        ep->sin.sa6.sin6_scope_id != ep->ifindex)
        msyslog(LOG_ERR, "setsockopt IPV6_MULTICAST_IF %u for %s fails: %m", idx,
                socktoa(&ep->sin));
}

// IPv4 endpoints go straight to the head of their list. An IPv6 endpoint is first compared with
// the entries of the same interface name, and either stays off, replaces some of them or joins
// them.
void add_to_mcast_list(endpt* ep) {
    const bool v6 = ep->family == AF_INET6;
    endpt** head = v6 ? &mc6_list : &mc4_list;
    v6_props np{};
    if (v6) {
        np = props_of(ep);
        trace_props("add_interface mcast-capable", ep, np);
        endpt* next;
        for (endpt* entry = *head; entry != nullptr; entry = next) {
            // The successor is saved first because unlink_from clears entry's mclink when the
            // entry is dropped.
            next = entry->mclink;
            if (entry->family != ep->family || std::strcmp(entry->name, ep->name) != 0) continue;
            const mc_verdict v = compare_v6(ep, np, entry);
            if (v == mc_verdict::skip_new) {
                trace(4,
                      "did not add %s to %s of IPv6 multicast-capable list which already has %s\n",
                      socktoa(&ep->sin), ep->name, socktoa(&entry->sin));
                return;
            }
            if (v == mc_verdict::drop_entry) {
                const bool removed = unlink_from(head, entry);
                trace(4, "%s %s from IPv6 multicast-capable list to add %s\n",
                      removed ? "removed" : "Failed to remove", socktoa(&entry->sin),
                      socktoa(&ep->sin));
            }
        }
    }
    // Link-local and site-local addresses go to the tail, so a walk from the head meets
    // wider-scope addresses first. For IPv4 np stays all false, which selects the head.
    if (np.scopelocal) {
        endpt** pp = head;
        while (*pp != nullptr)
            pp = &(*pp)->mclink;
        ep->mclink = nullptr;
        *pp = ep;
    } else {
        ep->mclink = *head;
        *head = ep;
    }
    trace(4, "added %s to %s of IPv%s multicast-capable unicast local address list\n",
          socktoa(&ep->sin), np.scopelocal ? "tail" : "head", v6 ? "6" : "4");
    set_multicast_if(ep);
}

void netaddr_to_sockaddr(const isc_netaddr& na, sockaddr_u* sa, int family) {
    if (family == AF_INET) {
        std::memcpy(&sa->sa4.sin_addr, &na.type.in, sizeof(in_addr));
    } else {
        std::memcpy(&sa->sa6.sin6_addr, &na.type.in6, sizeof(in6_addr));
        // The zone tells apart equal link-local addresses on different interfaces, so it has to
        // travel with the address.
        sa->sa6.sin6_scope_id = na.zone;
    }
}

bool is_loopback_address(const sockaddr_u& sa) {
    if (sa.sa.sa_family == AF_INET) return (ntohl(sa.sa4.sin_addr.s_addr) >> 24) == 127;
    return IN6_IS_ADDR_LOOPBACK(&sa.sa6.sin6_addr);
}

// Linux lets an address-bound socket share the wildcard's port only when
// both sockets carry SO_REUSEADDR at the time of the second bind. The
// wildcard is bound without it, so a second daemon is still detected, and
// gets it afterwards, so the endpoints can be bound beside it.
void allow_specific_binds(int fd) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        msyslog(LOG_ERR, "setsockopt SO_REUSEADDR on fails for wildcard socket %d: %m", fd);
}

// Build the wildcard endpoint of one family, or end the daemon when its
// socket cannot be bound.
endpt* create_wildcard(int family, unsigned short port) {
    sockaddr_u candidate{};
    candidate.sa.sa_family = static_cast<sa_family_t>(family);
    set_port(&candidate, port);
    const int action = interface_action(nullptr, &candidate, 0);
    // A rule that ignores the wildcard leaves the family without one. The caller then leaves its
    // pointers as they were, and users of those pointers must allow for null.
    if (action == ACTION_IGNORE) return nullptr;

    endpt* ep = new_interface(nullptr);
    ep->sin = candidate;
    ep->family = static_cast<uint16_t>(family);
    set_all_ones_mask(&ep->mask, family);
    std::snprintf(ep->name, sizeof(ep->name), "%s",
                  family == AF_INET6 ? "v6wildcard" : "v4wildcard");
    ep->flags = EP_UP | EP_WILDCARD;
    if (family == AF_INET) {
        ep->flags |= EP_BROADCAST;
        ep->bcast = candidate;
    }
    ep->ignore_packets = action == ACTION_DROP;
    // The third argument asks for no address reuse, so the bind fails if another process already
    // holds the port. That failure ends the daemon below.
    ep->fd = open_socket(&ep->sin, 0, 1, ep);
    if (ep->fd == -1) {
        msyslog(LOG_ERR,
                "unable to bind to wildcard address %s - another process may be running - EXITING",
                socktoa(&ep->sin));
        exit(1);
    }
    // Must follow the wildcard's own bind and come before the first endpoint bind made by the
    // interface scan.
    allow_specific_binds(ep->fd);
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    log_listen_address(ep);
    if (debug >= 2) print_interface(ep, "created ", "\n");
    return ep;
}

// A candidate address seen again: bring its endpoint up to date.
void refresh_existing(endpt* ep, const endpt& cand) {
    // An equal phase means that this scan has already seen the address, so two interfaces share it
    // and no single name fits. Otherwise this is the first sighting, and the name and drop setting
    // follow the current interface and rules.
    if (ep->phase == sys_interphase) {
        std::snprintf(ep->name, sizeof(ep->name), "%s", "*multiple*");
    } else {
        std::snprintf(ep->name, sizeof(ep->name), "%s", cand.name);
        ep->ignore_packets = cand.ignore_packets;
    }
    // Can only be true for a repeated address, since the branch above has just made the values
    // equal for a first sighting. If one interface says listen and the other says drop, dropping
    // wins.
    if (ep->ignore_packets != cand.ignore_packets) {
        msyslog(LOG_ERR,
                "WARNING: conflicting enable configuration for interfaces %s and %s for address "
                "%s - unsupported configuration - address DISABLED",
                cand.name, ep->name, socktoa(&cand.sin));
        ep->ignore_packets = 1;
    }
    ep->phase = sys_interphase;
}

// One iterator record: listen on it, skip it, or refresh its endpoint.
// Returns true when a new endpoint was made.
bool scan_one(const isc_interface& isc_if, unsigned short port, interface_receiver_t receiver,
              void* data) {
    if (isc_if.family != AF_INET && isc_if.family != AF_INET6) return false;
    // A family that the host cannot use is skipped quietly instead of failing at socket creation.
    if ((isc_if.family == AF_INET && !ipv4_works) || (isc_if.family == AF_INET6 && !ipv6_works))
        return false;

    endpt cand;
    init_interface(&cand);
    // The candidate is a stack record used for the rule check and the lookup. It carries the
    // current phase from init_interface, and a new endpoint copies that, so remove_gone_endpoints
    // keeps it.
    convert_isc_if(&isc_if, &cand, port);
    if (debug >= 4) print_interface(&cand, "examining ", "\n");

    const int action = interface_action(cand.name, &cand.sin, cand.flags);
    if (action == ACTION_IGNORE) {
        trace(4, "ignoring interface %s (%s) - by nic rules\n", cand.name, socktoa(&cand.sin));
        return false;
    }
    cand.ignore_packets = action == ACTION_DROP;
    trace(4, "%s interface %s (%s) - by nic rules\n", action == ACTION_DROP ? "drop on" : "listen",
          cand.name, socktoa(&cand.sin));
    if (!(cand.flags & EP_UP)) {
        trace(4, "skipping interface %s (%s) - DOWN\n", cand.name, socktoa(&cand.sin));
        return false;
    }
    // Wildcard addresses have their own endpoints from create_wildcards, so the scan must not bind
    // them again.
    if (is_wildcard_addr(&cand.sin)) return false;

    // An address already held by a live endpoint keeps its socket, counters and associations; only
    // a new address goes on to create_interface.
    endpt* ep = getinterface(&cand.sin, EP_WILDCARD);
    if (ep != nullptr && ep->fd != -1) {
        refresh_existing(ep, cand);
        if (receiver != nullptr) {
            interface_info info{ep, IFS_EXISTS};
            receiver(data, &info);
        }
        if (debug >= 4) print_interface(ep, "updating ", " present\n");
        return false;
    }

    ep = create_interface(port, &cand);
    if (ep == nullptr) {
        if (debug >= 3) print_interface(&cand, "updating ", " new - creation FAILED");
        msyslog(LOG_INFO, "failed to init interface for address %s", socktoa(&cand.sin));
        return false;
    }
    if (receiver != nullptr) {
        interface_info info{ep, IFS_CREATED};
        receiver(data, &info);
    }
    if (debug >= 3) print_interface(ep, "updating ", " new - created\n");
    return true;
}

void detach_peers(endpt* ep) {
    // set_peerdstadr takes the association off the endpoint's list, so the
    // head changes each round; the count bounds the walk regardless.
    for (unsigned n = ep->peercnt; ep->peers != nullptr && n > 0; --n)
        set_peerdstadr(ep->peers, nullptr);
}

// Deletes the endpoints that the scan just finished did not see. Wildcards and EP_MCASTIF
// endpoints are exempt because they do not come from the interface scan.
void remove_gone_endpoints(interface_receiver_t receiver, void* data) {
    endpt* next;
    for (endpt* ep = ep_list; ep != nullptr; ep = next) {
        next = ep->link;
        if ((ep->flags & (EP_WILDCARD | EP_MCASTIF)) || ep->phase == sys_interphase) continue;
        if (debug >= 3) print_interface(ep, "updating ", "GONE - deleting\n");
        // The order matters: the lists and sockets go first, the callback still gets a readable
        // record, then the associations let go of the endpoint, and only then is the memory freed.
        // By the time the callback runs, fd and bfd are already -1.
        remove_interface(ep);
        if (receiver != nullptr) {
            interface_info info{ep, IFS_DELETED};
            receiver(data, &info);
        }
        detach_peers(ep);
        // Cleared so that no pointer to the freed endpoint remains; create_interface fills it
        // again when it next makes an IPv4 loopback endpoint.
        if (ep == loopback_interface) loopback_interface = nullptr;
        delete_interface(ep);
    }
}

void dump_address(const char* label, const sockaddr_u& sa) {
    // label is itself the format and must contain exactly one %s.
    mprintf(label, socktoa(&sa));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&sa);
    for (size_t i = 0; i < sizeof(sa); ++i)
        mprintf("%02x%s", bytes[i], (i % 4 == 3) ? " " : "");
    mprintf("\n");
}

void dump_interface(const endpt* ep) {
    mprintf("Dumping interface: %p\n", static_cast<const void*>(ep));
    mprintf("fd = %d\n", ep->fd);
    mprintf("bfd = %d\n", ep->bfd);
    dump_address("sin = %s,\n", ep->sin);
    dump_address("bcast = %s,\n", ep->bcast);
    dump_address("mask = %s,\n", ep->mask);
    mprintf("name = %s\n", ep->name);
    mprintf("flags = 0x%08x\n", ep->flags);
    mprintf("last_ttl = %d\n", ep->last_ttl);
    mprintf("addr_refid = %08x\n", ep->addr_refid);
    mprintf("num_mcast = %d\n", ep->num_mcast);
    mprintf("received = %ld\n", static_cast<long>(ep->received));
    mprintf("sent = %ld\n", static_cast<long>(ep->sent));
    mprintf("notsent = %ld\n", static_cast<long>(ep->notsent));
    mprintf("ifindex = %u\n", ep->ifindex);
    mprintf("peercnt = %u\n", ep->peercnt);
    mprintf("phase = %u\n", ep->phase);
}

} // namespace

// Frees the records without closing any descriptor, so sockets still open must be dealt with by
// the caller. Resetting sockets_opened lets io_open_sockets run again.
void init_endpoints() {
    while (remoteaddr_list != nullptr) {
        remaddr* next = remoteaddr_list->link;
        delete remoteaddr_list;
        remoteaddr_list = next;
    }
    while (ep_list != nullptr) {
        endpt* next = ep_list->link;
        delete ep_list;
        ep_list = next;
    }
    ninterfaces = 0;
    mc4_list = mc6_list = nullptr;
    any_interface = any6_interface = wildipv4 = wildipv6 = loopback_interface = nullptr;
    sys_interphase = 0;
    sys_ifnum = 0;
    sockets_opened = false;
}

void init_interface(endpt* ep) {
    std::memset(ep, 0, sizeof(*ep));
    ep->fd = -1;
    ep->bfd = -1;
    // Marks the record as seen in the current scan, so it is not taken for a vanished interface.
    ep->phase = sys_interphase;
}

// Copies the prototype whole when one is given, then replaces the number and start time. Numbers
// only count up, so a deleted endpoint's number is not handed out again.
endpt* new_interface(const endpt* interf) {
    auto* ep = new endpt;
    if (interf != nullptr)
        *ep = *interf;
    else
        init_interface(ep);
    ep->ifnum = sys_ifnum++;
    ep->starttime = current_time;
    return ep;
}

void delete_interface(endpt* ep) {
    delete ep;
}

void log_listen_address(const endpt* ep) {
    msyslog(LOG_INFO, "%s on %d %s %s", ep->ignore_packets ? "Listen and drop" : "Listen normally",
            ep->ifnum, ep->name, sockporttoa(&ep->sin));
}

// Appends at the tail, so ep_list keeps creation order and searches that take the first match
// favour older endpoints. Loopback and dropping endpoints stay off the multicast list.
void add_interface(endpt* ep) {
    ep->addr_refid = addr2refid(&ep->sin);
    ep->link = nullptr;
    endpt** pp = &ep_list;
    while (*pp != nullptr)
        pp = &(*pp)->link;
    *pp = ep;
    ++ninterfaces;
    if (!ep->ignore_packets && (ep->flags & EP_MULTICAST) && !(ep->flags & EP_LOOPBACK))
        add_to_mcast_list(ep);
}

// Takes the endpoint off the lists and closes its sockets but does not free it; delete_interface
// does that afterwards. It clears link, so a caller walking ep_list must save the next pointer
// first.
void remove_interface(endpt* ep) {
    for (endpt** pp = &ep_list; *pp != nullptr; pp = &(*pp)->link) {
        if (*pp == ep) {
            *pp = ep->link;
            break;
        }
    }
    ep->link = nullptr;
    if (!ep->ignore_packets && (ep->flags & EP_MULTICAST)) {
        const bool v6 = ep->family == AF_INET6;
        const bool removed = unlink_from(v6 ? &mc6_list : &mc4_list, ep);
        trace(4, "%s %s IPv%s multicast-capable unicast local address list\n",
              removed ? "removed from" : "not found on", socktoa(&ep->sin), v6 ? "6" : "4");
    }
    delete_interface_from_list(ep);

    if (ep->fd != -1) {
        msyslog(LOG_INFO,
                "Deleting interface #%d %s, %s#%d, interface stats: received=%ld, sent=%ld, "
                "dropped=%ld, active_time=%ld secs",
                ep->ifnum, ep->name, socktoa(&ep->sin), sockaddr_port(&ep->sin),
                static_cast<long>(ep->received), static_cast<long>(ep->sent),
                static_cast<long>(ep->notsent), static_cast<long>(current_time - ep->starttime));
        // Buffers still queued from this endpoint would outlive it.
        purge_recv_buffers_for_fd(ep->fd);
        // The purge above has to come first: it finds buffers by descriptor number, and once the
        // descriptor is closed the kernel may give that number to another file.
        close_and_delete_fd_from_list(ep->fd);
        ep->fd = -1;
    }
    if (ep->bfd != -1) {
        msyslog(LOG_INFO, "stop listening for broadcasts to %s on interface #%d %s",
                socktoa(&ep->bcast), ep->ifnum, ep->name);
        purge_recv_buffers_for_fd(ep->bfd);
        close_and_delete_fd_from_list(ep->bfd);
        ep->bfd = -1;
        // The broadcast socket is gone, so the flag that records it as open must go too.
        ep->flags &= ~EP_BCASTOPEN;
    }
    --ninterfaces;
    mon_clearinterface(ep);

    sockaddr_u mask;
    set_all_ones_mask(&mask, ep->family);
    sockaddr_u addr = ep->sin;
    // Undoes the hack_restrict call in create_interface: same address, full mask and flag value,
    // with a different operation code. Copies are passed because the call takes non-const
    // pointers.
    hack_restrict(4, &addr, &mask, 0x3000, 1, 0);
}

void convert_isc_if(const isc_interface* isc_if, endpt* itf, unsigned short port) {
    // The precision limits the read to the source array, so a name that fills it without a
    // terminating null is still handled.
    std::snprintf(itf->name, sizeof(itf->name), "%.*s", static_cast<int>(sizeof(isc_if->name)),
                  isc_if->name);
    itf->ifindex = isc_if->ifindex;
    itf->family = static_cast<uint16_t>(isc_if->family);
    const int family = itf->family;
    itf->sin.sa.sa_family = itf->mask.sa.sa_family = itf->bcast.sa.sa_family =
        static_cast<sa_family_t>(family);
    set_port(&itf->sin, port);
    set_port(&itf->mask, port);
    set_port(&itf->bcast, port);
    netaddr_to_sockaddr(isc_if->address, &itf->sin, family);
    netaddr_to_sockaddr(isc_if->netmask, &itf->mask, family);
    // Only IPv4 has broadcast addresses. For IPv6, bcast keeps just its family and port.
    if (family == AF_INET && (isc_if->flags & INTERFACE_F_BROADCAST)) {
        itf->flags |= EP_BROADCAST;
        netaddr_to_sockaddr(isc_if->broadcast, &itf->bcast, family);
    }
    if (isc_if->flags & INTERFACE_F_UP) itf->flags |= EP_UP;
    if (isc_if->flags & INTERFACE_F_POINTTOPOINT) itf->flags |= EP_PPP;
    if (isc_if->flags & INTERFACE_F_LOOPBACK) itf->flags |= EP_LOOPBACK;
    if (isc_if->flags & INTERFACE_F_MULTICAST) itf->flags |= EP_MULTICAST;
    if (isc_if->flags & INTERFACE_F_PRIVACY) itf->flags |= EP_PRIVACY;
    if ((itf->flags & EP_LOOPBACK) && !is_loopback_address(itf->sin)) itf->flags &= ~EP_LOOPBACK;
}

void create_wildcards(unsigned short port) {
    if (ipv6_works) {
        endpt* ep = create_wildcard(AF_INET6, port);
        if (ep != nullptr) any6_interface = wildipv6 = ep;
    }
    if (ipv4_works) {
        endpt* ep = create_wildcard(AF_INET, port);
        if (ep != nullptr) any_interface = wildipv4 = ep;
    }
}

// Returns a listening endpoint that is already on the lists, or null with nothing left behind. The
// prototype is copied, so the caller's record can be temporary.
endpt* create_interface(unsigned short port, const endpt* protot) {
    trace(2, "create_interface(%s#%d)\n", socktoa(&protot->sin), port);
    endpt* ep = new_interface(protot);
    // The links copied from the prototype mean nothing for the new record, which is not on a list
    // yet.
    ep->link = ep->mclink = nullptr;
    ep->fd = open_socket(&ep->sin, 0, 0, ep);
    if (ep->fd != -1) log_listen_address(ep);
    if (ep->fd == -1) {
        msyslog(LOG_ERR, "unable to create socket on %s (%d) for %s#%d", ep->name, ep->ifnum,
                socktoa(&ep->sin), port);
        delete_interface(ep);
        return nullptr;
    }

    sockaddr_u mask;
    set_all_ones_mask(&mask, ep->family);
    sockaddr_u addr = ep->sin;
    hack_restrict(1, &addr, &mask, 0x3000, 1, 0);

    // The first IPv4 loopback endpoint is kept for select_peerinterface, which returns it for
    // 127.127.x.x addresses.
    if (loopback_interface == nullptr && ep->family == AF_INET && (ep->flags & EP_LOOPBACK))
        loopback_interface = ep;
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    if (debug >= 2) print_interface(ep, "created ", "\n");
    return ep;
}

int update_interfaces(unsigned short port, interface_receiver_t receiver, void* data) {
    trace(3, "update_interfaces(%d)\n", port);
    // The iterator only stores its memory context; any non-null value does.
    static int mctx_dummy;
    isc_interfaceiter_t* iter = nullptr;
    // Returning before the phase flips matters: without a list of interfaces, every scanned
    // endpoint would look stale and be deleted.
    if (isc_interfaceiter_create(reinterpret_cast<isc_mem_t*>(&mctx_dummy), &iter) != ISC_R_SUCCESS)
        return 0;

    // The phase alternates between 0 and 1. If it goes from 0 to 1, endpoints found again are set
    // to 1, and those still at 0 afterwards have vanished.
    sys_interphase ^= 1;
    bool created = false;
    for (isc_result_t r = isc_interfaceiter_first(iter); r == ISC_R_SUCCESS;
         r = isc_interfaceiter_next(iter)) {
        isc_interface isc_if;
        if (isc_interfaceiter_current(iter, &isc_if) != ISC_R_SUCCESS) break;
        if (scan_one(isc_if, port, receiver, data)) created = true;
    }
    isc_interfaceiter_destroy(&iter);

    remove_gone_endpoints(receiver, data);
    // Comes after creation and removal, so it works on the final endpoint lists and on
    // associations that have just lost their endpoint.
    refresh_all_peerinterfaces();
    if (broadcast_client_enabled) io_setbclient();
    return created ? 1 : 0;
}

void interface_update(interface_receiver_t receiver, void* data) {
    // SIGIO is held off while the lists and descriptors change, because its handler reads the
    // descriptor set. The worker is woken only after the signal is allowed again.
    block_sigio();
    const int created = update_interfaces(NTP_PORT, receiver, data);
    unblock_sigio();
    if (created) {
        if (debug) msyslog(LOG_DEBUG, "new interface(s) found: waking up resolver");
        interrupt_worker_sleep();
    }
}

// The receiver must not be null, must not free the endpoint, whose link is read after the call,
// and must not keep the info pointer, which refers to a local.
void interface_enumerate(interface_receiver_t receiver, void* data) {
    for (endpt* ep = ep_list; ep != nullptr; ep = ep->link) {
        interface_info info{ep, IFS_EXISTS};
        receiver(data, &info);
    }
}

int create_sockets(unsigned short port) {
    activefds_clear();
    trace(2, "create_sockets(%d)\n", port);
    // Wildcards come before the scan because specific addresses can share the port only after
    // allow_specific_binds has run on the wildcard socket.
    create_wildcards(port);
    update_interfaces(port, nullptr, nullptr);
    set_reuseaddr(0);
    trace(2, "create_sockets: Total interfaces = %d\n", ninterfaces);
    return ninterfaces;
}

void io_open_sockets() {
    // Opening happens at most once until init_endpoints resets the flag; repeated calls return
    // without effect.
    if (sockets_opened || saveconfigquit_given()) return;
    sockets_opened = true;
    block_sigio();
    create_sockets(NTP_PORT);
    unblock_sigio();
    init_async_notifications();
    trace(3, "io_open_sockets: maxactivefd %d\n", maxactivefd);
}

void add_addr_to_list(const sockaddr_u* addr, endpt* ep) {
    // The first endpoint registered for an address keeps it; a later one is traced and ignored,
    // not reported to the caller.
    if (find_addr_in_list(addr) != nullptr) {
        trace(4, "WARNING: Attempt to add duplicate addr %s to address list\n", socktoa(addr));
        return;
    }
    remoteaddr_list = new remaddr{remoteaddr_list, *addr, ep};
    trace(4, "Added addr %s to list of addresses\n", socktoa(addr));
}

void delete_addr_from_list(const sockaddr_u* addr) {
    for (remaddr** pp = &remoteaddr_list; *pp != nullptr; pp = &(*pp)->link) {
        if (sockaddr_eq(&(*pp)->addr, addr)) {
            remaddr* gone = *pp;
            *pp = gone->link;
            trace(4, "Deleted addr %s from list of addresses\n", socktoa(addr));
            delete gone;
            return;
        }
    }
}

// Removes every entry of the endpoint, while delete_addr_from_list stops at the first match. After
// a removal pp stays put, because it already refers to the following entry.
void delete_interface_from_list(endpt* ep) {
    remaddr** pp = &remoteaddr_list;
    while (*pp != nullptr) {
        if ((*pp)->ep == ep) {
            remaddr* gone = *pp;
            *pp = gone->link;
            trace(4, "Deleted addr %s for interface #%d %s from list of addresses\n",
                  socktoa(&gone->addr), ep->ifnum, ep->name);
            delete gone;
        } else {
            pp = &(*pp)->link;
        }
    }
}

endpt* find_addr_in_list(const sockaddr_u* addr) {
    trace(4, "Searching for addr %s in list of addresses - ", socktoa(addr));
    for (remaddr* e = remoteaddr_list; e != nullptr; e = e->link) {
        if (sockaddr_eq(&e->addr, addr)) {
            trace(4, "FOUND\n");
            return e->ep;
        }
    }
    trace(4, "NOT FOUND\n");
    return nullptr;
}

// All bits of flags must be set, and an entry that lacks one does not end the search. Flags of 0
// accept any endpoint with the address.
endpt* find_flagged_addr_in_list(const sockaddr_u* addr, uint32_t flags) {
    trace(4, "Finding addr %s with flags %d in list: ", socktoa(addr), flags);
    for (remaddr* e = remoteaddr_list; e != nullptr; e = e->link) {
        if (sockaddr_eq(&e->addr, addr) && (e->ep->flags & flags) == flags) {
            trace(4, "FOUND\n");
            return e->ep;
        }
    }
    trace(4, "NOT FOUND\n");
    return nullptr;
}

std::vector<endpt*> flagged_endpoints_for_addr(const sockaddr_u* addr, uint32_t flags) {
    // Newest entries come first because add_addr_to_list inserts at the head; no match gives an
    // empty vector.
    std::vector<endpt*> found;
    for (remaddr* e = remoteaddr_list; e != nullptr; e = e->link)
        if (sockaddr_eq(&e->addr, addr) && (e->ep->flags & flags) == flags) found.push_back(e->ep);
    return found;
}

// Here flags works the opposite way from find_flagged_addr_in_list: any one of the bits rejects
// the endpoint. Passing EP_WILDCARD therefore finds only specific endpoints.
endpt* getinterface(const sockaddr_u* addr, uint32_t flags) {
    endpt* ep = find_addr_in_list(addr);
    if (ep != nullptr && (ep->flags & flags)) return nullptr;
    return ep;
}

const char* localaddrtoa(const endpt* ep) {
    return ep == nullptr ? "<null>" : socktoa(&ep->sin);
}

void print_interface(const endpt* ep, const char* pfx, const char* sfx) {
    char line[1024];
    int n = std::snprintf(line, sizeof(line),
                          "%sinterface #%d: fd=%d, bfd=%d, name=%s, flags=0x%x, ifindex=%u, sin=%s",
                          pfx, ep->ifnum, ep->fd, ep->bfd, ep->name, ep->flags, ep->ifindex,
                          socktoa(&ep->sin));
    auto append = [&](const char* fmt, const char* arg) {
        // snprintf returns the length it wanted, so n can pass the buffer size. Once n reaches
        // 1024 nothing more is added, and the subtraction cannot wrap.
        if (n >= 0 && static_cast<size_t>(n) < sizeof(line))
            n += std::snprintf(line + n, sizeof(line) - n, fmt, arg);
    };
    if (ep->family == AF_INET) {
        if (ep->flags & EP_BROADCAST) append(", bcast=%s", socktoa(&ep->bcast));
        append(", mask=%s", socktoa(&ep->mask));
    }
    append(", %s", ep->ignore_packets ? "Disabled" : "Enabled");
    append(":%s", sfx);
    mprintf("%s", line);
    if (debug >= 5) dump_interface(ep);
}

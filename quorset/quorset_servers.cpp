// quorset's server records: from the command line's names, and the
// members of a multicast server that answer.
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/textconv.h"
#include "quorset.h"

namespace quorset {

// Appends a heap-allocated record that run.sys_servers owns. The returned pointer is borrowed, and
// stays good when the list grows because only the owning pointers move.
server_rec* add_server_record(const sockaddr_u* addr) {
    auto rec = std::make_unique<server_rec>();
    rec->addr = *addr;
    ++run.sys_numservers;
    // The count is raised first, so the first record gets 1 and the third gets 3, never 0, which
    // findserver() tests for.
    rec->event_time = (unsigned long)run.sys_numservers;
    run.sys_servers.push_back(std::move(rec));
    return run.sys_servers.back().get();
}

// Connecting a datagram socket sends nothing; it only makes the kernel pick a route and local
// address. True therefore does not mean that a server answers there.
bool is_reachable(const sockaddr_u* addr) {
    const int fd = socket(addr->sa.sa_family, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, &addr->sa, sockaddr_len(addr)) == 0;
    close(fd);
    return ok;
}

void addserver(const char* name) {
    if (debug >= 1) std::printf("Looking for host %s and service %s\n", name, "ntp");
    addrinfo hints{};
    hints.ai_family = opts.ai_fam_templ;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(name, "ntp", &hints, &res);
    // These two codes mean the resolver itself failed, so the program ends; other errors skip just
    // this name.
    if (rc == EAI_AGAIN || rc == EAI_FAIL) {
        std::fprintf(stderr, "Exiting, name server cannot be used: %s (%d)\n", gai_strerror(rc),
                     rc);
        msyslog(LOG_ERR, "name server cannot be used: %s (%d)", gai_strerror(rc), rc);
        std::exit(1);
    }
    if (rc != 0) {
        std::fprintf(stderr, "Error resolving %s: %s (%d)\n", name, gai_strerror(rc), rc);
        msyslog(LOG_ERR, "Can't find host %s: %s (%d)", name, gai_strerror(rc), rc);
        return;
    }
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        sockaddr_u addr{};
        // The length test keeps the copy below within addr.
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof addr)
            continue;
        std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        if (ai == res && debug >= 1) std::fprintf(stderr, "host found : %s\n", socktohost(&addr));
        // Each usable address gets its own record, so a name with two adds two servers.
        if (is_reachable(&addr)) add_server_record(&addr);
    }
    freeaddrinfo(res);
}

server_rec* findserver(const sockaddr_u* addr, lfp org) {
    if (sockaddr_port(addr) != NTP_PORT) return nullptr;
    server_rec* mc_server = nullptr;
    for (const auto& s : run.sys_servers) {
        if (sockaddr_eq(&s->addr, addr)) return s.get();
        // The scan goes on after a multicast match, since a later record may equal addr exactly.
        if (s->addr.sa.sa_family == addr->sa.sa_family && sockaddr_is_multicast(&s->addr))
            mc_server = s.get();
    }
    // An unknown source becomes a server of its own when it answered the
    // multicast server's last request; a bounded number per group, and
    // only while the run still goes on.
    if (mc_server == nullptr || run.complete_servers >= run.sys_numservers ||
        !(mc_server->xmt == org) || lfp_is_zero(org) || mc_server->members >= MAX_MCAST_MEMBERS)
        return nullptr;
    if (mc_server->event_time != 0) complete_server(*mc_server);
    ++mc_server->members;
    // The new member gets a request of its own. The packet that revealed it is matched to no
    // record, hence the null below.
    transmit(*add_server_record(addr));
    return nullptr;
}

} // namespace quorset

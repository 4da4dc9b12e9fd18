// Once-only probes of IPv4 and IPv6 support.
#include <isc/net.h>

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <isc/assertions.h>
#include <isc/error.h>
#include <isc/log.h>
#include <isc/msgcat.h>
#include <isc/strerror.h>

#include "unix/net_syscalls.h"

namespace {

// Finds out once whether the host can open IPv4 and IPv6 sockets and answers later questions from
// the stored results. The first IP query, enable or disable call runs both probes through a
// replaceable table of system calls. Disabling and enabling merely switch a result between success
// and disabled, so a family that the host lacks can never be enabled. Each IPv6 option result is
// derived from the IPv6 result when first asked for, and then stored separately.
constexpr isc_net_syscalls platform_calls = {::socket, ::close, ::getsockname, ::setsockopt};
const isc_net_syscalls* sys = &platform_calls;

isc_result_t ipv4_result = ISC_R_NOTFOUND;
isc_result_t ipv6_result = ISC_R_NOTFOUND;
isc_result_t unix_result = ISC_R_NOTFOUND;
isc_result_t ipv6only_result = ISC_R_NOTFOUND;
isc_result_t ipv6pktinfo_result = ISC_R_NOTFOUND;
bool once = false;
bool once_ipv6only = false;
bool once_ipv6pktinfo = false;

// Reports a socket() failure other than a missing protocol or family.
void report_socket_failure(int err) {
    char strbuf[128];
    isc__strerror(err, strbuf, sizeof(strbuf));
    isc_error_unexpected(__FILE__, __LINE__, "socket() %s: %s",
                         isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FAILED, "failed"),
                         strbuf);
}

isc_result_t try_proto(int domain) {
    int s = sys->socket(domain, SOCK_STREAM, 0);
    if (s == -1) {
        int err = errno;
        // These errors mean that the host lacks the protocol or family, which is a normal answer
        // and is not reported. Any other failure is logged and gives ISC_R_UNEXPECTED.
        if (err == EINVAL || err == EPROTONOSUPPORT || err == EAFNOSUPPORT) {
            return ISC_R_NOTFOUND;
        }
        report_socket_failure(err);
        return ISC_R_UNEXPECTED;
    }
    if (domain == AF_INET6) {
        // The kernel's IPv6 address record must be the one we were built for.
        struct sockaddr_in6 sin6;
        // getsockname takes the buffer size in len and writes back the size of the kernel's
        // record, which makes the comparison below possible.
        socklen_t len = sizeof(sin6);
        const char* why = nullptr;
        if (sys->getsockname(s, reinterpret_cast<struct sockaddr*>(&sin6), &len) < 0) {
            why = "retrieving the address of an IPv6 socket from the kernel failed.";
        } else if (len != sizeof(sin6)) {
            why = "IPv6 structures in kernel and user space do not match.";
        }
        if (why != nullptr) {
            isc_log_write(isc_lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_SOCKET, ISC_LOG_ERROR,
                          "%s", why);
            isc_log_write(isc_lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_SOCKET, ISC_LOG_ERROR,
                          "IPv6 is not supported.");
            sys->close(s);
            return ISC_R_NOTFOUND;
        }
    }
    sys->close(s);
    return ISC_R_SUCCESS;
}

void initialize() {
    if (once) {
        return;
    }
    // Set before probing, so a failed probe is stored as well and not repeated.
    once = true;
    ipv4_result = try_proto(AF_INET);
    ipv6_result = try_proto(AF_INET6);
}

// Call only when IPv6 is known to work: any socket failure here is reported as unexpected, even a
// missing family.
isc_result_t try_ipv6pktinfo() {
    int s = sys->socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s == -1) {
        report_socket_failure(errno);
        return ISC_R_UNEXPECTED;
    }
    int on = 1;
    // A refused option is a plain ISC_R_NOTFOUND and is not logged.
    isc_result_t result = sys->setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) < 0
                              ? ISC_R_NOTFOUND
                              : ISC_R_SUCCESS;
    sys->close(s);
    return result;
}

} // namespace

// Null selects the platform's own calls. Clearing the flags makes the next query probe again,
// which also undoes an earlier disable. The table is kept by pointer and must stay valid.
void isc__net_reset(const isc_net_syscalls* calls) {
    sys = calls != nullptr ? calls : &platform_calls;
    ipv4_result = ipv6_result = unix_result = ipv6only_result = ipv6pktinfo_result = ISC_R_NOTFOUND;
    once = once_ipv6only = once_ipv6pktinfo = false;
}

isc_result_t isc_net_probeipv4() {
    initialize();
    return ipv4_result;
}

isc_result_t isc_net_probeipv6() {
    initialize();
    return ipv6_result;
}

isc_result_t isc_net_probeunix() {
    return unix_result; // local-domain sockets are never probed
}

isc_result_t isc_net_probe_ipv6only() {
    if (!once_ipv6only) {
        once_ipv6only = true;
        initialize();
        ipv6only_result = ipv6_result != ISC_R_SUCCESS ? ipv6_result : ISC_R_NOTFOUND;
    }
    return ipv6only_result;
}

isc_result_t isc_net_probe_ipv6pktinfo() {
    if (!once_ipv6pktinfo) {
        once_ipv6pktinfo = true;
        initialize();
        // An IPv6 result other than success is passed on, for example ISC_R_DISABLED. The answer
        // is then fixed: disabling or enabling IPv6 later does not change it.
        ipv6pktinfo_result = ipv6_result != ISC_R_SUCCESS ? ipv6_result : try_ipv6pktinfo();
    }
    return ipv6pktinfo_result;
}

void isc_net_disableipv4() {
    initialize();
    // Only a working family is marked, so that enabling it again can restore success without a new
    // probe.
    if (ipv4_result == ISC_R_SUCCESS) {
        ipv4_result = ISC_R_DISABLED;
    }
}

void isc_net_disableipv6() {
    initialize();
    if (ipv6_result == ISC_R_SUCCESS) {
        ipv6_result = ISC_R_DISABLED;
    }
}

void isc_net_enableipv4() {
    initialize();
    if (ipv4_result == ISC_R_DISABLED) {
        ipv4_result = ISC_R_SUCCESS;
    }
}

void isc_net_enableipv6() {
    initialize();
    // ISC_R_NOTFOUND and ISC_R_UNEXPECTED stay as they are.
    if (ipv6_result == ISC_R_DISABLED) {
        ipv6_result = ISC_R_SUCCESS;
    }
}

// The range is the same fixed one for each family, and both ends belong to it.
isc_result_t isc_net_getudpportrange(int /*af*/, uint16_t* low, uint16_t* high) {
    REQUIRE(low != 0 && high != 0);
    *low = 1024;
    *high = 65535;
    return ISC_R_SUCCESS;
}

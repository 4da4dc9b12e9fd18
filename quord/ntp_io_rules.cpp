// Interface rules (listen, ignore, drop) and the address tests they use.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "isc/assertions.h"
#include "isc/netaddr.h"
#include "ntp_io.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quord.h"

// Decides for a local address whether to listen on it, ignore it or drop it. The rules form a
// linked list headed by nic_rule_list. add_nic_rule puts a new rule at the head and
// interface_action takes the first match from the head, so the rule added last wins. When no rule
// matches, built-in defaults decide, and the last of them depends on whether the list is empty.
// The address helpers serve the matching and also stand alone as tests for other callers.
nic_rule* nic_rule_list;

namespace {

// Longest text is_ip_address accepts for IPv6.
constexpr size_t kMaxAddrText = 128;

// fmt must take exactly one string, so fixed texts go through "%s".
void trace(const char* fmt, const char* arg) {
    if (debug >= 4) mprintf(fmt, arg);
}

// Does the rule decide for this candidate?
bool rule_matches(const nic_rule& rule, const char* if_name, const sockaddr_u* if_addr,
                  uint32_t if_flags, bool wildcard) {
    switch (rule.match_class) {
    case MATCH_ALL:
        // Wildcard and loopback addresses are left out here, so they go on to later rules or to
        // the defaults in interface_action.
        return !wildcard && !(if_flags & EP_LOOPBACK);
    case MATCH_IPV4:
        return if_addr->sa.sa_family == AF_INET;
    case MATCH_IPV6:
        return if_addr->sa.sa_family == AF_INET6;
    case MATCH_WILDCARD:
        return wildcard;
    case MATCH_IFNAME:
        // A candidate without a name can't match a name rule. Letter case doesn't count.
        return if_name != nullptr && strcasecmp(if_name, rule.if_name) == 0;
    case MATCH_IFADDR:
        if (rule.prefixlen == -1) return sockaddr_eq(if_addr, &rule.addr);
        return addr_eqprefix(if_addr, &rule.addr, rule.prefixlen);
    default:
        return false;
    }
}

// Each text needs exactly one %s, which interface_action fills with the action's name through
// trace. The default case serves MATCH_IFADDR.
const char* rule_trace(const nic_rule& rule) {
    switch (rule.match_class) {
    case MATCH_ALL:
        return "nic all %s\n";
    case MATCH_IPV4:
        return "nic ipv4 %s\n";
    case MATCH_IPV6:
        return "nic ipv6 %s\n";
    case MATCH_WILDCARD:
        return "nic wildcard %s\n";
    case MATCH_IFNAME:
        return "interface name match - %s\n";
    default:
        return rule.prefixlen == -1 ? "address match - %s\n" : "subnet address match - %s\n";
    }
}

} // namespace

// The list head is null afterwards, so the function can be called again and new rules can be added
// at once. Rules without a name hold a null if_name, for which delete[] does nothing.
void init_nic_rules() {
    while (nic_rule_list != nullptr) {
        nic_rule* next = nic_rule_list->next;
        delete[] nic_rule_list->if_name;
        delete nic_rule_list;
        nic_rule_list = next;
    }
}

bool is_wildcard_addr(const sockaddr_u* sap) {
    if (sap->sa.sa_family == AF_INET) return sap->sa4.sin_addr.s_addr == htonl(INADDR_ANY);
    if (sap->sa.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&sap->sa6.sin6_addr);
    return false;
}

bool is_anycast(const sockaddr_u* /*sap*/, const char* /*name*/) {
    return false;
}

// prefixlen must not be negative.
bool addr_eqprefix(const sockaddr_u* a, const sockaddr_u* b, int prefixlen) {
    isc_netaddr isc_a;
    isc_netaddr isc_b;
    isc_netaddr_fromsockaddr(&isc_a, a);
    isc_netaddr_fromsockaddr(&isc_b, b);
    return isc_netaddr_eqprefix(&isc_a, &isc_b, static_cast<unsigned>(prefixlen));
}

bool addr_samesubnet(const sockaddr_u* a, const sockaddr_u* a_mask, const sockaddr_u* b,
                     const sockaddr_u* b_mask) {
    REQUIRE(a->sa.sa_family == a_mask->sa.sa_family);
    REQUIRE(b->sa.sa_family == b_mask->sa.sa_family);
    if (a->sa.sa_family != b->sa.sa_family) return false;
    if (a->sa.sa_family == AF_INET) {
        if (a_mask->sa4.sin_addr.s_addr != b_mask->sa4.sin_addr.s_addr) return false;
        // No byte swap is needed: masking and comparing for equality work the same in network
        // order.
        const uint32_t m = a_mask->sa4.sin_addr.s_addr;
        return (a->sa4.sin_addr.s_addr & m) == (b->sa4.sin_addr.s_addr & m);
    }
    const uint8_t* pa = a->sa6.sin6_addr.s6_addr;
    const uint8_t* pb = b->sa6.sin6_addr.s6_addr;
    const uint8_t* ma = a_mask->sa6.sin6_addr.s6_addr;
    const uint8_t* mb = b_mask->sa6.sin6_addr.s6_addr;
    if (std::memcmp(ma, mb, 16) != 0) return false;
    for (int i = 0; i < 16; ++i)
        if ((pa[i] & ma[i]) != (pb[i] & ma[i])) return false;
    return true;
}

// Accepts numeric addresses only and returns 1 on success. On failure it returns 0 and leaves addr
// zeroed; on success the port is zero.
int is_ip_address(const char* host, uint16_t af, sockaddr_u* addr) {
    REQUIRE(host != nullptr);
    REQUIRE(addr != nullptr);
    std::memset(addr, 0, sizeof(*addr));

    if (af == AF_INET || af == AF_UNSPEC) {
        in_addr in4;
        if (inet_pton(AF_INET, host, &in4) == 1) {
            addr->sa4.sin_family = AF_INET;
            addr->sa4.sin_addr = in4;
            return 1;
        }
    }
    if (af != AF_INET6 && af != AF_UNSPEC) return 0;

    std::string text(host);
    if (text.size() >= kMaxAddrText) return 0;
    if (!text.empty() && text.front() == '[') {
        // A bracketed address must be closed; the rest after ']' is cut.
        const size_t close = text.find(']');
        if (close == std::string::npos) return 0;
        // For "[::1]:123" the bracket closes at index 4, so three characters from index 1 are
        // kept: "::1".
        text = text.substr(1, close - 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // AI_NUMERICHOST rules out a name lookup, which could block. Unlike inet_pton, getaddrinfo
    // also accepts a scope such as "fe80::1%eth0".
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return 0;
    if (result->ai_family == AF_INET6 && result->ai_addrlen <= sizeof(addr->sa6)) {
        std::memcpy(&addr->sa6, result->ai_addr, result->ai_addrlen);
        addr->sa6.sin6_port = 0;
        freeaddrinfo(result);
        return 1;
    }
    freeaddrinfo(result);
    std::memset(addr, 0, sizeof(*addr));
    return 0;
}

// if_name is required for MATCH_IFNAME and MATCH_IFADDR and must be null for the other classes.
// For MATCH_IFADDR it must be a numeric address, without a "/24" style suffix, as the length comes
// separately in prefixlen.
void add_nic_rule(int match_class, const char* if_name, int prefixlen, int action) {
    auto* rule = new nic_rule{};
    rule->match_class = match_class;
    rule->prefixlen = prefixlen;
    rule->action = action;
    if (match_class == MATCH_IFNAME) {
        REQUIRE(if_name != nullptr);
        const size_t n = std::strlen(if_name) + 1;
        // The rule owns this copy, so the caller may free its own text; init_nic_rules releases
        // it.
        rule->if_name = new char[n];
        std::memcpy(rule->if_name, if_name, n);
    } else if (match_class == MATCH_IFADDR) {
        REQUIRE(if_name != nullptr);
        const int is_ip = is_ip_address(if_name, AF_UNSPEC, &rule->addr);
        REQUIRE(is_ip);
    } else {
        REQUIRE(if_name == nullptr);
    }
    rule->next = nic_rule_list;
    nic_rule_list = rule;
}

const char* action_text(int action) {
    switch (action) {
    case ACTION_LISTEN:
        return "listen";
    case ACTION_IGNORE:
        return "ignore";
    case ACTION_DROP:
        return "drop";
    default:
        INSIST(!"action_text: unknown action");
        return "";
    }
}

// if_name may be null. The order of the defaults after the loop matters, as the first one that
// fits decides.
int interface_action(const char* if_name, const sockaddr_u* if_addr, uint32_t if_flags) {
    const bool wildcard = is_wildcard_addr(if_addr);
    trace("interface_action: interface %s ", if_name != nullptr ? if_name : "wildcard");

    for (const nic_rule* rule = nic_rule_list; rule != nullptr; rule = rule->next) {
        if (rule_matches(*rule, if_name, if_addr, if_flags, wildcard)) {
            trace(rule_trace(*rule), action_text(rule->action));
            return rule->action;
        }
    }

    // Loopback stays open unless a rule names it by another class than MATCH_ALL: with "ignore
    // all" as the only rule, a loopback address still ends here and is listened on.
    if (if_flags & EP_LOOPBACK) {
        trace("%s", "default loopback listen\n");
        return ACTION_LISTEN;
    }
    if (wildcard) {
        trace("%s", "default wildcard drop\n");
        return ACTION_DROP;
    }
    // A colon in the name, as in "eth0:1", marks an alias address.
    if (!listen_to_virtual_ips && if_name != nullptr && std::strchr(if_name, ':') != nullptr) {
        trace("%s", "virtual ip - ignore\n");
        return ACTION_IGNORE;
    }
    // Once there is a rule, whatever reaches this point is ignored. A single listen rule for eth0
    // therefore shuts out eth1, while an empty list listens on both.
    if (nic_rule_list == nullptr) {
        trace("%s", "default listen\n");
        return ACTION_LISTEN;
    }
    trace("%s", "implicit ignore\n");
    return ACTION_IGNORE;
}

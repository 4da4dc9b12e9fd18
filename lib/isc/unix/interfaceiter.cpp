// The interface iterator over the host's address list: two lists, IPv6
// then IPv4, each walked in the system's order; unusable entries skipped.
#include <isc/interfaceiter.h>

#include <isc/assertions.h>
#include <isc/error.h>
#include <isc/iflist.h>
#include <isc/mem.h>
#include <isc/msgcat.h>
#include <isc/net.h>
#include <isc/strerror.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace {

// The longest lists the iterator takes: what fits in 1 MiB with room for two
// more entries, at 32 octets per IPv4 entry and 376 per IPv6 entry.
constexpr size_t LIST_LIMIT_OCTETS = 1048576;
constexpr size_t IPV4_ENTRY_OCTETS = 32;
constexpr size_t IPV6_ENTRY_OCTETS = 376;
// Two entries and one octet are held back before dividing. IPv4: (1048576 - 64 - 1) / 32 = 32765
// entries; IPv6: (1048576 - 752 - 1) / 376 = 2786.
constexpr size_t max_entries(size_t entry_octets) {
    return (LIST_LIMIT_OCTETS - 2 * entry_octets - 1) / entry_octets;
}
constexpr size_t IPV4_NAME_LIMIT = 16; // IPv4 entries carry at most 16 characters
constexpr unsigned int IPV6_PREFIX_MAX = 128;
constexpr int IOCTL_TRIES = 3;

} // namespace

// State of one walk. The order of calls is create, first, then current and next for as long as
// result is 0, and finally destroy. first and next fill the current record, and
// isc_interfaceiter_current merely copies it out. The iterator owns both lists, which are a
// snapshot taken at creation: later changes to the interfaces do not show.
struct isc_interfaceiter {
    uint32_t magic;
    isc_mem_t* mctx;
    int mode; // 4: the IPv4 list only; 6: the IPv6 list, then the IPv4 list
    isc_ifentry* list4;
    size_t count4;
    size_t pos; // current IPv4 entry
    isc_ifentry* list6;
    size_t count6;
    size_t pos6;          // current IPv6 entry
    isc_result_t result6; // IPv6 list state: 0 walking, NOMORE finished, IGNORE skipped
    bool first;           // the walk has not yet crossed to the IPv4 list
    isc_interface_t current;
    isc_result_t result; // of the last first or next
};

namespace {

// create sets the magic number last and destroy clears it, so only a fully built iterator passes.
bool valid_iter(const isc_interfaceiter_t* iter) {
    return iter != nullptr && iter->magic == IFITER_MAGIC;
}

const sockaddr_in& as_in(const sockaddr_storage& s) {
    return *reinterpret_cast<const sockaddr_in*>(&s);
}
const sockaddr_in6& as_in6(const sockaddr_storage& s) {
    return *reinterpret_cast<const sockaddr_in6*>(&s);
}

// The address of a list entry; name is the entry's interface, or null.
void get_addr(unsigned int family, isc_netaddr_t* dst, const sockaddr_storage& src,
              const char* name) {
    memset(dst, 0, sizeof(*dst));
    dst->family = family;
    switch (family) {
    case AF_INET:
        memcpy(&dst->type.in, &as_in(src).sin_addr, 4);
        break;
    case AF_INET6: {
        const sockaddr_in6& sa6 = as_in6(src);
        memcpy(&dst->type.in6, &sa6.sin6_addr, 16);
        // The zone is taken from the first source that has one: the scope id, then, for link-local
        // addresses only, the embedded octets, then the index of the named interface.
        if (sa6.sin6_scope_id != 0) {
            isc_netaddr_setzone(dst, sa6.sin6_scope_id);
        } else if (IN6_IS_ADDR_LINKLOCAL(&dst->type.in6)) {
            // A zone embedded in octets 2 and 3 moves out of the address.
            uint8_t* octets = dst->type.in6.s6_addr;
            // For fe80:3::1 octets 2 and 3 hold 0 and 3, so the zone is 3 and the address becomes
            // fe80::1.
            uint16_t zone = static_cast<uint16_t>(octets[2] << 8 | octets[3]);
            if (zone != 0) {
                isc_netaddr_setzone(dst, zone);
                octets[2] = 0;
                octets[3] = 0;
            } else if (name != nullptr) {
                unsigned int index = isc_iflist_get()->nametoindex(name);
                if (index != 0) {
                    isc_netaddr_setzone(dst, index);
                }
            }
        }
        break;
    }
    default:
        // record_from_entry turns other families away before it calls here.
        INSIST(0);
    }
}

// A socket address the entry may lack: all zero of the family when absent.
void get_optional_addr(unsigned int family, isc_netaddr_t* dst, const sockaddr_storage& src,
                       const char* name) {
    // An absent address has family 0 and so fails this test, as does one of the other family.
    if (src.ss_family == family) {
        get_addr(family, dst, src, name);
    } else {
        memset(dst, 0, sizeof(*dst));
        dst->family = family;
    }
}

// An IPv6 netmask of prefixlen leading one bits; lengths above 128 give 128.
void netmask_from_prefix(isc_netaddr_t* mask, unsigned int prefixlen) {
    memset(mask, 0, sizeof(*mask));
    mask->family = AF_INET6;
    if (prefixlen > IPV6_PREFIX_MAX) {
        prefixlen = IPV6_PREFIX_MAX;
    }
    uint8_t* octets = mask->type.in6.s6_addr;
    for (unsigned int i = 0; i < 16 && prefixlen > 0; i++) {
        if (prefixlen >= 8) {
            octets[i] = 0xff;
            prefixlen -= 8;
        } else {
            // The leftover bits go to the top of the octet: a length of 20 gives two octets of ff,
            // then 0xff << 4 cut to eight bits, which is f0.
            octets[i] = static_cast<uint8_t>(0xff << (8 - prefixlen));
            prefixlen = 0;
        }
    }
}

// Every family but AF_INET is read as IPv6, so the family must already be narrowed to these two.
bool is_unspecified(const isc_netaddr_t& addr) {
    if (addr.family == AF_INET) {
        return addr.type.in.s_addr == INADDR_ANY;
    }
    return IN6_IS_ADDR_UNSPECIFIED(&addr.type.in6);
}

unsigned int map_flags(uint64_t system_flags) {
    struct pair {
        uint64_t system;
        unsigned int ours;
    };
    constexpr pair table[] = {
        {IFF_UP, INTERFACE_F_UP},
        {IFF_POINTOPOINT, INTERFACE_F_POINTTOPOINT},
        {IFF_LOOPBACK, INTERFACE_F_LOOPBACK},
        {IFF_BROADCAST, INTERFACE_F_BROADCAST},
        {IFF_MULTICAST, INTERFACE_F_MULTICAST},
    };
    unsigned int flags = 0;
    // Flags are tested one by one and add up; system flags without a row are dropped.
    for (const pair& p : table) {
        if ((system_flags & p.system) != 0) {
            flags |= p.ours;
        }
    }
    return flags;
}

// Fills the current record from one entry; name_limit bounds the name copied.
isc_result_t record_from_entry(isc_interfaceiter_t* iter, const isc_ifentry& entry,
                               size_t name_limit, bool ipv6_list) {
    unsigned int family = entry.address.ss_family;
    // ISC_R_IGNORE is no failure: it tells first and next to step on to the following entry.
    if (family != AF_INET && family != AF_INET6) {
        return ISC_R_IGNORE;
    }
    isc_interface_t& cur = iter->current;
    // The record is built in place, so an entry rejected further down leaves it partly filled.
    // Callers see it only after first or next has returned success.
    memset(&cur, 0, sizeof(cur));
    cur.family = family;
    // The smaller limit wins, and the byte held back keeps the terminator from the memset. An IPv4
    // entry with a 20-character name is cut to 16 characters.
    size_t namelen = strnlen(entry.name, std::min(name_limit, sizeof(cur.name) - 1));
    memcpy(cur.name, entry.name, namelen);
    get_addr(family, &cur.address, entry.address, cur.name);
    if (ipv6_list) {
        // Only records from the IPv6 list get an index; in IPv4 records ifindex stays 0.
        cur.ifindex = isc_iflist_get()->nametoindex(cur.name);
        // An interface that vanished meanwhile has no index: keep the zone it had.
        if (isc_netaddr_islinklocal(&cur.address) && cur.ifindex != 0) {
            isc_netaddr_setzone(&cur.address, cur.ifindex);
        }
    }
    if (is_unspecified(cur.address)) {
        return ISC_R_IGNORE;
    }
    cur.flags = map_flags(entry.flags);
    if ((cur.flags & INTERFACE_F_POINTTOPOINT) != 0) {
        get_optional_addr(family, &cur.destination, entry.destination, cur.name);
    }
    // Only IPv4 has broadcast addresses.
    if ((cur.flags & INTERFACE_F_BROADCAST) != 0 && family == AF_INET) {
        get_optional_addr(family, &cur.broadcast, entry.broadcast, cur.name);
    }
    if (family == AF_INET6) {
        netmask_from_prefix(&cur.netmask, entry.prefixlen);
    } else {
        // No name is needed, as get_addr uses it only to find an IPv6 zone.
        get_optional_addr(AF_INET, &cur.netmask, entry.netmask, nullptr);
    }
    return ISC_R_SUCCESS;
}

isc_result_t internal_current4(isc_interfaceiter_t* iter) {
    // pos equal to count4 is the normal end. A walk that was never started has pos at SIZE_MAX and
    // would fail the check below.
    if (iter->count4 == 0 || iter->pos == iter->count4) {
        return ISC_R_NOMORE;
    }
    INSIST(iter->pos < iter->count4);
    return record_from_entry(iter, iter->list4[iter->pos], IPV4_NAME_LIMIT, false);
}

isc_result_t internal_current6(isc_interfaceiter_t* iter) {
    // Once the IPv6 list is finished, its state is returned without touching pos6, which is then
    // past the last entry.
    if (iter->result6 != ISC_R_SUCCESS) {
        return iter->result6;
    }
    INSIST(iter->pos6 < iter->count6);
    return record_from_entry(iter, iter->list6[iter->pos6], ISC_IF_NAMELEN, true);
}

isc_result_t internal_current(isc_interfaceiter_t* iter) {
    if (iter->mode == 6) {
        iter->result6 = internal_current6(iter);
        // Only the end of the IPv6 list opens the way to the IPv4 list. An ignored IPv6 entry goes
        // back to the caller, which steps on within the same list.
        if (iter->result6 != ISC_R_NOMORE) {
            return iter->result6;
        }
    }
    return internal_current4(iter);
}

// Moves the position only; internal_current must follow to fill the record. Success therefore does
// not yet promise an entry.
isc_result_t internal_next(isc_interfaceiter_t* iter) {
    if (iter->mode == 6) {
        if (iter->result6 == ISC_R_SUCCESS || iter->result6 == ISC_R_IGNORE) {
            INSIST(iter->pos6 < iter->count6);
            iter->pos6++;
            // With two entries, pos6 goes from 1 to 2 and the list is finished. This also clears
            // an earlier ISC_R_IGNORE, which internal_current6 would otherwise keep returning.
            iter->result6 = iter->pos6 < iter->count6 ? ISC_R_SUCCESS : ISC_R_NOMORE;
        }
        if (iter->result6 != ISC_R_NOMORE) {
            return iter->result6;
        }
        // Crossing to the IPv4 list: its first entry is the next current.
        if (iter->first) {
            iter->first = false;
            return ISC_R_SUCCESS;
        }
    }
    if (iter->pos < iter->count4) {
        // Stepping onto count4 still returns success; internal_current4 then reports ISC_R_NOMORE.
        iter->pos++;
        return ISC_R_SUCCESS;
    }
    INSIST(iter->pos == iter->count4);
    return ISC_R_NOMORE;
}

// Splits the host's list into the IPv6 and the IPv4 list.
isc_result_t read_lists(isc_interfaceiter_t* iter, bool use_ipv6) {
    // The installed table supplies the array, which this function must free on each path after a
    // successful read.
    const isc_iflist_ops* ops = isc_iflist_get();
    isc_ifentry* all = nullptr;
    size_t count = 0;
    if (int error = ops->read(&all, &count); error != 0) {
        char text[128];
        isc__strerror(error, text, sizeof(text));
        isc_error_unexpected(__FILE__, __LINE__,
                             isc_msgcat_get(isc_msgcat, ISC_MSGSET_IFITERIOCTL, ISC_MSG_GETIFCONFIG,
                                            "get interface configuration: %s"),
                             text);
        return ISC_R_UNEXPECTED;
    }
    size_t n6 = 0;
    for (size_t i = 0; i < count; i++) {
        n6 += all[i].address.ss_family == AF_INET6;
    }
    size_t n4 = count - n6;
    // IPv6 entries count against their limit only when they are to be used, since they are dropped
    // otherwise.
    if ((use_ipv6 && n6 > max_entries(IPV6_ENTRY_OCTETS)) || n4 > max_entries(IPV4_ENTRY_OCTETS)) {
        free(all);
        isc_error_unexpected(__FILE__, __LINE__, "%s",
                             isc_msgcat_get(isc_msgcat, ISC_MSGSET_IFITERIOCTL, ISC_MSG_BUFFERMAX,
                                            "get interface configuration: maximum buffer size "
                                            "exceeded"));
        return ISC_R_UNEXPECTED;
    }
    // Room for at least one entry avoids a request of size zero. count4 starts at 0 and grows with
    // the copies below.
    iter->list4 =
        static_cast<isc_ifentry*>(isc_mem_allocate((n4 == 0 ? 1 : n4) * sizeof(isc_ifentry)));
    iter->list6 = use_ipv6 && n6 > 0
                      ? static_cast<isc_ifentry*>(isc_mem_allocate(n6 * sizeof(isc_ifentry)))
                      : nullptr;
    for (size_t i = 0; i < count; i++) {
        // Everything that is not IPv6 lands in the IPv4 list, link-layer entries included; the
        // walk skips those by their family.
        if (all[i].address.ss_family != AF_INET6) {
            iter->list4[iter->count4++] = all[i];
        } else if (iter->list6 != nullptr) {
            iter->list6[iter->count6++] = all[i];
        }
    }
    free(all);
    return ISC_R_SUCCESS;
}

} // namespace

isc_result_t isc_interfaceiter_create(isc_mem_t* mctx, isc_interfaceiter_t** iterp) {
    REQUIRE(mctx != 0);
    REQUIRE(iterp != 0);
    REQUIRE(*iterp == 0);
    auto* iter = static_cast<isc_interfaceiter_t*>(isc_mem_allocate(sizeof(isc_interfaceiter_t)));
    memset(iter, 0, sizeof(*iter));
    iter->mctx = mctx;
    iter->mode = 4;
    // SIZE_MAX marks a walk that has not started; first sets both positions to 0.
    iter->pos = SIZE_MAX;
    iter->pos6 = SIZE_MAX;
    iter->result6 = ISC_R_NOMORE;
    iter->first = false;
    // When IPv6 is missing or was disabled through isc_net_disableipv6, its entries are left out
    // and the mode stays 4.
    isc_result_t result = read_lists(iter, isc_net_probeipv6() == ISC_R_SUCCESS);
    if (result != ISC_R_SUCCESS) {
        // read_lists fails only before it allocates the lists, so both pointers are still null
        // here, which free accepts.
        free(iter->list4);
        free(iter->list6);
        free(iter);
        return result;
    }
    if (iter->count6 > 0) {
        iter->mode = 6;
        iter->result6 = ISC_R_SUCCESS;
    }
    // Keeps current and next from being used before first, as both require a result of 0.
    iter->result = ISC_R_FAILURE;
    iter->magic = IFITER_MAGIC;
    *iterp = iter;
    return ISC_R_SUCCESS;
}

// May be called again at any time to restart the walk over the same snapshot.
isc_result_t isc_interfaceiter_first(isc_interfaceiter_t* iter) {
    REQUIRE(valid_iter(iter));
    iter->pos = 0;
    iter->pos6 = 0;
    // An earlier walk leaves ISC_R_NOMORE behind, which would hide the IPv6 list from this one. In
    // mode 4 the value is never read.
    if (iter->result6 == ISC_R_NOMORE) {
        iter->result6 = ISC_R_SUCCESS;
    }
    iter->first = true;
    isc_result_t result;
    for (;;) {
        result = internal_current(iter);
        if (result != ISC_R_IGNORE) {
            break;
        }
        // Steps over an ignored entry. The loop ends with a filled record or with ISC_R_NOMORE
        // when no usable entry is left.
        result = internal_next(iter);
        if (result != ISC_R_SUCCESS) {
            break;
        }
    }
    iter->result = result;
    return result;
}

isc_result_t isc_interfaceiter_current(isc_interfaceiter_t* iter, isc_interface_t* ifdata) {
    REQUIRE(valid_iter(iter));
    // After ISC_R_NOMORE this check fails, so a stale record is not handed out.
    REQUIRE(iter->result == 0);
    REQUIRE(ifdata != 0);
    memcpy(ifdata, &iter->current, sizeof(*ifdata));
    return ISC_R_SUCCESS;
}

isc_result_t isc_interfaceiter_next(isc_interfaceiter_t* iter) {
    REQUIRE(valid_iter(iter));
    // Once the end is reached, only first or destroy may follow.
    REQUIRE(iter->result == 0);
    isc_result_t result;
    for (;;) {
        // Steps first and fills afterwards, the reverse of first, because the current entry has
        // already been delivered.
        result = internal_next(iter);
        if (result != ISC_R_SUCCESS) {
            break;
        }
        result = internal_current(iter);
        if (result != ISC_R_IGNORE) {
            break;
        }
    }
    iter->result = result;
    return result;
}

void isc_interfaceiter_destroy(isc_interfaceiter_t** iterp) {
    REQUIRE(iterp != 0);
    isc_interfaceiter_t* iter = *iterp;
    REQUIRE(valid_iter(iter));
    free(iter->list4);
    free(iter->list6);
    iter->magic = 0;
    free(iter);
    *iterp = nullptr;
}

// Repeats a call only when a signal interrupted it, three calls at most. A third interruption is
// returned as -1 with errno still EINTR.
int isc_ioctl(int fildes, int req, char* arg) {
    int result = -1;
    for (int tries = 0; tries < IOCTL_TRIES; tries++) {
        result = ioctl(fildes, req, arg);
        if (result != -1 || errno != EINTR) {
            break;
        }
    }
    return result;
}

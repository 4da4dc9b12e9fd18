// The selection algorithms: endpoint ordering, intersection, clustering,
// clock-hop hysteresis, leap votes and combining.
#include <algorithm>
#include <cmath>
#include <utility>

#include "ntp_proto_select.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

peer *sys_peer;
int sys_survivors;
double sys_offset;
double sys_jitter;
double sys_clockhop;
int leap_vote_ins;
int leap_vote_del;
unsigned long orphwait;
unsigned long sys_epoch;

void sort_endpoints(std::span<const sel_endpoint> ep, std::span<int> index)
{
    const int n = static_cast<int>(std::min(ep.size(), index.size()));
    for (int i = 0; i < n; ++i)
        index[i] = i;
    for (int i = 0; i < n; ++i) {
        int k = i;
        for (int j = i + 1; j < n; ++j) {
            if (ep[index[j]].val < ep[index[k]].val)
                k = j;
        }
        std::swap(index[i], index[k]);
    }
}

sel_interval intersect_endpoints(std::span<const sel_endpoint> ep, std::span<const int> index, int n)
{
    sel_interval iv{1e9, -1e9};
    const int nl2 = static_cast<int>(index.size());
    for (int allow = 0; 2 * allow < n; ++allow) {
        int count = 0;
        for (int i = 0; i < nl2; ++i) {
            iv.low = ep[index[i]].val;
            count -= ep[index[i]].type;
            if (count >= n - allow)
                break;
        }
        count = 0;
        for (int j = nl2 - 1; j >= 0; --j) {
            iv.high = ep[index[j]].val;
            count += ep[index[j]].type;
            if (count >= n - allow)
                break;
        }
        if (iv.high > iv.low)
            break;
    }
    return iv;
}

namespace {

// Fills every entry's seljit; returns the worst entry (largest seljit x
// synch, first on ties) and the smallest filter jitter.
int find_worst(std::span<peer_select> list, int n, double &min_error)
{
    double worst = -1e9;
    int k = 0;
    min_error = 1e9;
    for (int i = 0; i < n; ++i) {
        min_error = std::min(min_error, list[i].error);
        double sum = 0;
        if (n > 1) {
            for (int j = 0; j < n; ++j) {
                const double d = list[j].offset - list[i].offset;
                sum += d * d;
            }
            sum = std::sqrt(sum / (n - 1));
        }
        list[i].seljit = sum;
        if (sum * list[i].synch > worst) {
            worst = sum * list[i].synch;
            k = i;
        }
    }
    return k;
}

} // namespace

int cluster_candidates(std::span<peer_select> list, int n, int minclock, int maxclock,
                       double precision,
                       const std::function<void(const peer_select &, bool backup, double g, double min_error)> &dropped)
{
    n = std::min(n, static_cast<int>(list.size()));
    for (;;) {
        double min_error = 0;
        const int k = find_worst(list, n, min_error);
        const double g = std::max(list[k].seljit, precision);
        if (n <= std::max(1, minclock) || g <= min_error || list[k].keep)
            break;
        if (dropped)
            dropped(list[k], n > maxclock, g, min_error);
        for (int j = k + 1; j < n; ++j)
            list[j - 1] = list[j];
        --n;
    }
    return n;
}

bool clockhop_keep(double x, double mindisp, double &clockhop)
{
    if (x >= mindisp) {
        clockhop = 0;
        return false;
    }
    clockhop = clockhop == 0 ? mindisp : clockhop * 0.5;
    if (debug >= 1)
        mprintf("select: clockhop %d %.6f %.6f\n", x < clockhop, x, clockhop);
    if (x < clockhop)
        return true;
    clockhop = 0;
    return false;
}

void leap_vote(int &votes, bool refclock, int survivors)
{
    if (refclock)
        votes = survivors;
    else if (votes < survivors)
        ++votes;
}

int leap_vote_result(int ins, int del, int survivors)
{
    const int half = survivors / 2;
    if (ins > del && ins > half)
        return 1;
    if (del > ins && del > half)
        return 0;
    return -1;
}

void clock_combine(peer_select *peers, int npeers, int syspeer)
{
    if (peers == nullptr || syspeer < 0 || syspeer >= npeers)
        return; // the system peer must be one of the list
    double y = 0, z = 0, w = 0;
    for (int i = 0; i < npeers; ++i) {
        const double x = 1.0 / peers[i].synch;
        y += x;
        z += x * peers[i].offset;
        const double d = peers[i].offset - peers[syspeer].offset;
        w += x * d * d;
    }
    sys_offset = z / y;
    sys_jitter = std::sqrt(w / y + peers[syspeer].seljit * peers[syspeer].seljit);
}

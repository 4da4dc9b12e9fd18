// quorset's filter and selection: each server's samples reduced to one
// offset, delay and dispersion; then one server chosen by stratum,
// dispersion, delay and clustering.
#include <cstdio>
#include <utility>

#include "quor/globals.h"
#include "quor/textconv.h"
#include "quorset.h"

namespace quorset {

namespace {

uint64_t abs_diff(int64_t a, int64_t b) {
    return a > b ? uint64_t(a - b) : uint64_t(b - a);
}

ufp clamp_ufp(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : ufp(v);
}

// The first failing test's text, or null when the server may be a candidate.
const char* drop_reason(const server_rec& s) {
    if (s.delay == 0) return "no data";
    if (s.stratum > 15) return "strata too high";
    if (s.delay > NTP_MAXWGT) return "server too far away";
    if (s.leap == 3) return "Leap not in sync";
    if (lfp_gt_unsigned(s.reftime, s.org)) return "server is very broken";
    if (s.org.seconds - s.reftime.seconds >= NTP_MAXAGE)
        return "Server has gone too long without sync";
    if (s.trust != 0) return "Server is untrusted";
    return nullptr;
}

// The candidates: at most NTPDATE_MAXLIST, each with its badness.
struct candidates {
    server_rec* list[NTPDATE_MAXLIST] = {};
    ufp badness[NTPDATE_MAXLIST] = {};
    int n = 0;

    // After the entries it equals; beyond the last place it is dropped, and
    // into a full list it pushes the last entry out.
    void insert(server_rec* s, ufp bad) {
        int i = 0;
        while (i < n && (list[i]->stratum < s->stratum ||
                         (list[i]->stratum == s->stratum && badness[i] <= bad)))
            ++i;
        if (i >= NTPDATE_MAXLIST) return;
        const int last = n < NTPDATE_MAXLIST ? n : NTPDATE_MAXLIST - 1;
        for (int k = last; k > i; --k) {
            list[k] = list[k - 1];
            badness[k] = badness[k - 1];
        }
        list[i] = s;
        badness[i] = bad;
        if (n < NTPDATE_MAXLIST) ++n;
    }

    // At most two strata: cut where the stratum increases the second time.
    void keep_two_strata() {
        int increases = 0;
        for (int i = 1; i < n; ++i) {
            if (list[i]->stratum > list[i - 1]->stratum && ++increases == 2) {
                n = i;
                return;
            }
        }
    }

    // Within each stratum, in order of delay.
    void order_by_delay() {
        for (int i = 0; i < n - 1; ++i) {
            for (int j = i + 1; j < n; ++j) {
                if (list[i]->stratum < list[j]->stratum) break;
                if (list[i]->delay >= list[j]->delay) {
                    std::swap(list[i], list[j]);
                    std::swap(badness[i], badness[j]);
                }
            }
        }
    }

    void remove(int i) {
        for (int k = i; k < n - 1; ++k) {
            list[k] = list[k + 1];
            badness[k] = badness[k + 1];
        }
        --n;
    }

    // Clustering: while more than one is left, the one whose offset lies
    // farthest from the others (weighted 3/4 per place of the other) goes,
    // unless even that one lies within the threshold.
    void cluster() {
        while (n > 1) {
            for (int i = 0; i < n; ++i) {
                uint64_t sum = 0;
                for (int j = 0; j < n; ++j) {
                    if (j == i) continue;
                    uint64_t d = abs_diff(list[i]->soffset, list[j]->soffset);
                    for (int k = 0; k < j; ++k)
                        d = (d >> 1) + (d >> 2);
                    sum += d;
                }
                badness[i] = clamp_ufp(sum);
            }
            int worst = 0;
            int minprec = list[0]->precision;
            for (int i = 1; i < n; ++i) {
                if (badness[i] >= badness[worst]) worst = i;
                if (list[i]->precision < minprec) minprec = list[i]->precision;
            }
            if (int64_t(badness[worst]) < NTP_CLUSTER + precision_to_sfp(minprec)) return;
            remove(worst);
        }
    }
};

} // namespace

void clock_filter(server_rec& s) {
    int ord[NTP_SHIFT];
    for (int i = 0; i < NTP_SHIFT; ++i)
        ord[i] = i;
    const int n = opts.sys_samples < NTP_SHIFT ? opts.sys_samples : NTP_SHIFT;
    // By delay, ascending, missing samples (delay 0) last.
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (s.filter_delay[ord[j]] == 0) continue;
            if (s.filter_delay[ord[i]] == 0 || s.filter_delay[ord[i]] > s.filter_delay[ord[j]])
                std::swap(ord[i], ord[j]);
        }
    }
    if (n <= 0 || s.filter_delay[ord[0]] == 0) {
        s.delay = 0;
        s.offset = lfp{};
        s.soffset = 0;
        s.dispersion = NTP_MAXDISPERSE;
        return;
    }
    s.delay = s.filter_delay[ord[0]];
    s.offset = s.filter_offset[ord[0]];
    s.soffset = s.filter_soffset[ord[0]];
    uint64_t disp = 0;
    for (int i = 1; i < n; ++i) {
        uint64_t d = NTP_MAXDISPERSE;
        if (s.filter_delay[ord[i]] != 0) {
            d = abs_diff(s.filter_soffset[ord[i]], s.filter_soffset[ord[0]]);
            if (d > NTP_MAXDISPERSE) d = NTP_MAXDISPERSE;
        }
        disp += d >> i;
    }
    s.dispersion = clamp_ufp(disp);
}

server_rec* clock_select() {
    candidates c;
    for (const auto& sp : run.sys_servers) {
        server_rec& s = *sp;
        if (const char* why = drop_reason(s)) {
            if (debug) std::printf("%s: Server dropped: %s\n", socktoa(&s.addr), why);
            continue;
        }
        c.insert(&s, clamp_ufp(uint64_t(s.dispersion) * 2));
    }
    c.keep_two_strata();
    if (c.n == 0) return nullptr;
    if (c.n == 1) return c.list[0];
    c.order_by_delay();
    c.cluster();
    return c.list[0];
}

} // namespace quorset

// The clock filter's ranking of its eight stages.
#include <algorithm>
#include <utility>

#include "ntp_proto_select.h"

namespace {

constexpr double FILTER_WEIGHT = 0.5; // weight of the dispersion sum

// Ages the stages from the oldest (position 7) to the newest (position 0)
// and gives each position its stage and distance.
void age_stages(const filter_stages &st, uint32_t now, double age, int allan_xpt,
                filter_pass &fp)
{
    const uint32_t allan = 1U << allan_xpt;
    int j = st.nextpt;
    for (int i = FILTER_STAGES - 1; i >= 0; --i) {
        if (i != 0)
            st.filtdisp[j] += age;
        if (st.filtdisp[j] >= MAXDISPERSE) {
            st.filtdisp[j] = MAXDISPERSE;
            fp.dist[i] = MAXDISPERSE;
        } else if (now - st.filter_epoch[j] > allan) {
            fp.dist[i] = st.filtdelay[j] + st.filtdisp[j];
        } else {
            fp.dist[i] = st.filtdelay[j];
        }
        fp.order[i] = static_cast<uint8_t>(j);
        j = (j + 1) % FILTER_STAGES;
    }
}

// Exchanges only strictly greater distances, so equal ones keep their
// order (newest first).
void sort_by_distance(filter_pass &fp)
{
    for (int i = 1; i < FILTER_STAGES; ++i) {
        for (int j = 0; j < i; ++j) {
            if (fp.dist[j] > fp.dist[i]) {
                std::swap(fp.dist[j], fp.dist[i]);
                std::swap(fp.order[j], fp.order[i]);
            }
        }
    }
}

int count_usable(const filter_pass &fp, double maxdist)
{
    int m = 0;
    for (int i = 0; i < FILTER_STAGES; ++i) {
        if (fp.dist[i] >= MAXDISPERSE || (m >= 2 && fp.dist[i] >= maxdist))
            continue;
        ++m;
    }
    return m;
}

} // namespace

filter_pass filter_rank(const filter_stages &st, uint32_t now, double age, int allan_xpt, bool sort,
                        double maxdist)
{
    filter_pass fp{};
    age_stages(st, now, age, allan_xpt, fp);
    if (sort)
        sort_by_distance(fp);
    fp.m = count_usable(fp, maxdist);
    const double best = st.filtoffset[fp.order[0]];
    for (int i = FILTER_STAGES - 1; i >= 0; --i) {
        const int j = fp.order[i];
        fp.dispersion = FILTER_WEIGHT * (fp.dispersion + st.filtdisp[j]);
        if (i < fp.m) {
            const double d = st.filtoffset[j] - best;
            fp.jitter += d * d;
        }
    }
    return fp;
}

// The WWV/WWVH demodulator over ten generated minutes of both stations in
// noise, in seconds of audio per CPU second, against a baseline that only
// expands the same octets and runs the data low-pass and the sync
// band-pass filters over them; and the allocations the decoder made.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "audio_feed.h"
#include "audiogen_wwv.h"
#include "cpu_time.h"
#include "ntp_peer.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_irig.h"
#include "refclock/refclock_wwv.h"

namespace {

constexpr int SECONDS = 600;
constexpr int ROUNDS = 3;

long allocations = 0; // operator new calls

struct outcome {
    int status;
    long allocations;
};

// The whole demodulator, as the daemon hands it the device's blocks.
outcome decode(const std::vector<uint8_t>& audio) {
    static peer p;
    static refclock_state st;
    static const auto up = std::make_unique<wwv_decoder>();
    p = peer{};
    st = refclock_state{};
    p.procptr = &st;
    st.io.fd = -1;
    st.fudgetime2 = 0.3;
    wwv_reset(up.get());
    st.driver_unit = up.get();
    wwv_newgame(&p);
    const long before = allocations;
    bench::feed(audio, p, 4008988800.0, wwv_receive, nullptr); // 2027-01-15 00:00
    st.driver_unit = nullptr;
    return {up->status, allocations - before};
}

// The baseline: each octet expanded and through both filters.
double filters_only(const std::vector<uint8_t>& audio) {
    double expand[256];
    irig_expand_table(expand);
    double l[5] = {};
    double b[9] = {};
    double energy = 0;
    for (const uint8_t u : audio) {
        const double x = expand[~u & 0xFF];
        for (int k = 4; k > 0; --k)
            l[k] = l[k - 1];
        l[0] = 5 * x - (0.8360961 * l[4] - 3.48174 * l[3] + 5.452988 * l[2] - 3.807229 * l[1]);
        const double d =
            0.003281435 * (l[0] + l[4]) - 0.01149947 * (l[1] + l[3]) + 0.01654858 * l[2];
        for (int k = 8; k > 0; --k)
            b[k] = b[k - 1];
        b[0] = x - (0.4897278 * b[8] - 2.765914 * b[7] + 8.110921 * b[6] - 15.17732 * b[5] +
                    19.75197 * b[4] - 18.14365 * b[3] + 11.59783 * b[2] - 4.73504 * b[1]);
        const double s = 0.008203628 * (b[0] + b[8]) - 0.02375732 * (b[1] + b[7]) +
                         0.03353214 * (b[2] + b[6]) - 0.04080258 * (b[3] + b[5]) +
                         0.04605479 * b[4];
        energy += d * d + s * s;
    }
    return energy;
}

} // namespace

// Counting every allocation of the process: the decoder must make none.
void* operator new(std::size_t n) {
    ++allocations;
    void* q = std::malloc(n == 0 ? 1 : n);
    if (q == nullptr) throw std::bad_alloc();
    return q;
}
void operator delete(void* q) noexcept {
    std::free(q);
}
void operator delete(void* q, std::size_t) noexcept {
    std::free(q);
}

int main() {
    rckit::wwv_signal s;
    s.start = 1800000000 + 17.3;
    s.wwv = {true, 14000, 0};
    s.wwvh = {true, 9000, 0.3};
    s.snr_db = 15;
    rckit::wwv_generator gen(s);
    const std::vector<uint8_t> audio = gen.next(static_cast<std::size_t>(SECONDS) * 8000);
    outcome out{};
    volatile double sink = 0;
    const double base = bench::best_seconds(ROUNDS, [&] { sink = filters_only(audio); });
    const double full = bench::best_seconds(ROUNDS, [&] { out = decode(audio); });
    std::printf("WWV/WWVH demodulation of %d s: %.0f s of audio per CPU second (status %04x, "
                "%ld allocations); baseline expand+filters: %.0f; ratio %.2f\n",
                SECONDS, SECONDS / full, out.status, out.allocations, SECONDS / base, full / base);
    (void)sink;
    return (out.status & WWV_MINUTE_SYNC) && out.allocations == 0 ? 0 : 1;
}

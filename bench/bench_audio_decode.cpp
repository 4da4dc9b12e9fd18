// The IRIG decoder over 150 generated seconds of IRIG-B and of IRIG-E, in
// seconds of audio decoded per CPU second, against a baseline that only
// expands the same octets and runs one band-pass filter over them.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "audiogen.h"
#include "cpu_time.h"
#include "ntp_peer.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_irig.h"

namespace {

constexpr int SECONDS = 150; // IRIG-E gives its first sample after about 100 s
constexpr int ROUNDS = 5;
constexpr std::size_t BLOCK = 160;

// The whole decoder, as the daemon hands it the device's blocks; the
// samples it stores (one a frame once settled) are counted.
int decode(const std::vector<uint8_t>& audio) {
    static peer p;
    static refclock_state st;
    static irig_decoder up;
    static recvbuf rb;
    p = peer{};
    st = refclock_state{};
    p.procptr = &st;
    st.io.fd = -1;
    irig_reset(&up);
    st.driver_unit = &up;
    int stored = 0;
    lfp at = lfp_from_double(4008988800.0); // 2027-01-15 00:00 on the NTP scale
    const lfp block = lfp_from_double(static_cast<double>(BLOCK) / 8000);
    for (std::size_t i = 0; i + BLOCK <= audio.size(); i += BLOCK) {
        lfp_add(at, block);
        rb.recv_peer = &p;
        rb.recv_time = at;
        rb.recv_length = static_cast<int>(BLOCK);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(i), BLOCK, rb.recv_buffer);
        const int before = st.ring_put;
        irig_receive(&rb);
        stored += (st.ring_put - before + MAXSTAGE) % MAXSTAGE;
    }
    st.driver_unit = nullptr;
    return stored;
}

// The baseline: each octet expanded and through the IRIG-B band-pass filter.
double filter_only(const std::vector<uint8_t>& audio) {
    double expand[256];
    irig_expand_table(expand);
    double s[9] = {};
    double energy = 0;
    for (const uint8_t u : audio) {
        const double x = expand[~u & 0xFF];
        for (int k = 8; k > 0; --k)
            s[k] = s[k - 1];
        s[0] = x - (0.6505491 * s[8] - 3.87518 * s[7] + 11.5118 * s[6] - 21.41264 * s[5] +
                    27.12837 * s[4] - 23.84486 * s[3] + 14.27663 * s[2] - 5.352734 * s[1]);
        const double y = 0.004952157 * (s[0] + s[8]) - 0.02055878 * (s[1] + s[7]) +
                         0.04401413 * (s[2] + s[6]) - 0.06558851 * (s[3] + s[5]) +
                         0.07462108 * s[4];
        energy += y * y;
    }
    return energy;
}

} // namespace

int main() {
    int status = 0;
    for (const bool irig_e : {false, true}) {
        rckit::irig_signal s;
        s.irig_e = irig_e;
        s.start = 1800000000 + 1.5 / 8000;
        rckit::irig_generator gen(s);
        const std::vector<uint8_t> audio = gen.next(static_cast<std::size_t>(SECONDS) * 8000);
        int stored = 0;
        volatile double sink = 0;
        const double base = bench::best_seconds(ROUNDS, [&] { sink = filter_only(audio); });
        const double full = bench::best_seconds(ROUNDS, [&] { stored = decode(audio); });
        std::printf("IRIG-%c decode of %d s: %.0f s of audio per CPU second (%d samples); "
                    "baseline expand+filter: %.0f; ratio %.2f\n",
                    irig_e ? 'E' : 'B', SECONDS, SECONDS / full, stored, SECONDS / base,
                    full / base);
        if (stored == 0) status = 1;
        (void)sink;
    }
    return status;
}

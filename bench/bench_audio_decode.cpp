// The IRIG decoder over 150 generated seconds of IRIG-B and of IRIG-E, and
// the CHU decoder over two generated minutes of bursts, in seconds of
// audio decoded per CPU second, against a baseline that only expands the
// same octets and runs the decoder's band-pass filter over them.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "audio_feed.h"
#include "audiogen.h"
#include "audiogen_chu.h"
#include "cpu_time.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refclock/refclock_chu.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_irig.h"

namespace {

constexpr int SECONDS = 150; // IRIG-E gives its first sample after about 100 s
constexpr int ROUNDS = 5;

// The whole IRIG decoder; it stores a sample a frame once settled.
int decode(const std::vector<uint8_t>& audio) {
    static peer p;
    static refclock_state st;
    static irig_decoder up;
    p = peer{};
    st = refclock_state{};
    p.procptr = &st;
    st.io.fd = -1;
    irig_reset(&up);
    st.driver_unit = &up;
    const int stored =
        bench::feed(audio, p, 4008988800.0, irig_receive, nullptr); // 2027-01-15 00:00
    st.driver_unit = nullptr;
    return stored;
}

// The whole CHU decoder with its timer; each minute stores a sample per
// character stamp.
int decode_chu(const std::vector<uint8_t>& audio) {
    static peer p;
    static refclock_state st;
    static chu_decoder up;
    p = peer{};
    st = refclock_state{};
    p.procptr = &st;
    st.io.fd = -1;
    chu_reset(&up, 99, 0);
    st.driver_unit = &up;
    // The minute's delivery goes nowhere: no daemon behind it.
    refclock_out =
        refclock_outputs{[](peer*, double, double, double) {}, [](int, peer*, const char*) {},
                         [](const sockaddr_u*, const char*) {}, [](peer*, uint8_t) {}};
    const int stored =
        bench::feed(audio, p, 3930035640.0, chu_receive, chu_second); // 2024-07-15 12:34
    st.driver_unit = nullptr;
    return stored;
}

// An order-8 band-pass filter: the feedback weights of the state's places
// 1 to 8, and the output weights of places 0 and 8, 1 and 7, 2 and 6, 3
// and 5, and 4.
struct bandpass8 {
    double feedback[8];
    double out[5];
};
constexpr bandpass8 IRIG_B_FILTER{
    {-5.352734, 14.27663, -23.84486, 27.12837, -21.41264, 11.5118, -3.87518, 0.6505491},
    {0.004952157, -0.02055878, 0.04401413, -0.06558851, 0.07462108}};
constexpr bandpass8 CHU_FILTER{
    {0.7315738, 3.522634, 1.879165, 4.644557, 1.645032, 2.704384, 0.488486, 0.5844676},
    {0.006176213, 0.003156599, 0.007567487, 0.00434458, 0.01190128}};

// The baseline: each octet expanded and through a decoder's band-pass
// filter.
double filter_only(const std::vector<uint8_t>& audio, const bandpass8& f) {
    double expand[256];
    irig_expand_table(expand);
    double s[9] = {};
    double energy = 0;
    for (const uint8_t u : audio) {
        for (int k = 8; k > 0; --k)
            s[k] = s[k - 1];
        double fb = 0;
        for (int k = 1; k <= 8; ++k)
            fb += f.feedback[k - 1] * s[k];
        s[0] = expand[~u & 0xFF] - fb;
        const double y = f.out[0] * (s[0] + s[8]) + f.out[1] * (s[1] + s[7]) +
                         f.out[2] * (s[2] + s[6]) + f.out[3] * (s[3] + s[5]) + f.out[4] * s[4];
        energy += y * y;
    }
    return energy;
}

constexpr int CHU_SECONDS = 120;

} // namespace

int main() {
    init_systime();
    int status = 0;
    for (const bool irig_e : {false, true}) {
        rckit::irig_signal s;
        s.irig_e = irig_e;
        s.start = 1800000000 + 1.5 / 8000;
        rckit::irig_generator gen(s);
        const std::vector<uint8_t> audio = gen.next(static_cast<std::size_t>(SECONDS) * 8000);
        int stored = 0;
        volatile double sink = 0;
        const double base =
            bench::best_seconds(ROUNDS, [&] { sink = filter_only(audio, IRIG_B_FILTER); });
        const double full = bench::best_seconds(ROUNDS, [&] { stored = decode(audio); });
        std::printf("IRIG-%c decode of %d s: %.0f s of audio per CPU second (%d samples); "
                    "baseline expand+filter: %.0f; ratio %.2f\n",
                    irig_e ? 'E' : 'B', SECONDS, SECONDS / full, stored, SECONDS / base,
                    full / base);
        if (stored == 0) status = 1;
        (void)sink;
    }
    {
        rckit::chu_signal s;
        s.start = 1721046840; // 2024-07-15 12:34:00 UTC
        rckit::chu_generator gen(s);
        const std::vector<uint8_t> audio = gen.next(static_cast<std::size_t>(CHU_SECONDS) * 8000);
        int stored = 0;
        volatile double sink = 0;
        const double base =
            bench::best_seconds(ROUNDS, [&] { sink = filter_only(audio, CHU_FILTER); });
        const double full = bench::best_seconds(ROUNDS, [&] { stored = decode_chu(audio); });
        std::printf("CHU decode of %d s: %.0f s of audio per CPU second (%d samples); "
                    "baseline expand+filter: %.0f; ratio %.2f\n",
                    CHU_SECONDS, CHU_SECONDS / full, stored, CHU_SECONDS / base, full / base);
        if (stored == 0) status = 1;
        (void)sink;
    }
    return status;
}

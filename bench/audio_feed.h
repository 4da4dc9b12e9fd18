// The device's blocks of generated audio as the daemon hands them to an
// audio clock's receive function, for the decoding benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_driver.h"

namespace bench {

inline constexpr std::size_t AUDIO_BLOCK = 160; // 20 ms at 8000 octets a second

// The blocks from `start` (NTP seconds), each stamped at its last sample,
// and the clock's timer (when it has one) once a second; the samples the
// clock stores are counted.
inline int feed(const std::vector<uint8_t>& audio, peer& p, double start, void (*receive)(recvbuf*),
                void (*timer)(int, peer*)) {
    static recvbuf rb;
    const refclock_state& st = *p.procptr;
    int stored = 0;
    lfp at = lfp_from_double(start);
    const lfp block = lfp_from_double(static_cast<double>(AUDIO_BLOCK) / 8000);
    for (std::size_t i = 0; i + AUDIO_BLOCK <= audio.size(); i += AUDIO_BLOCK) {
        lfp_add(at, block);
        rb.recv_peer = &p;
        rb.recv_time = at;
        rb.recv_length = static_cast<int>(AUDIO_BLOCK);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(i), AUDIO_BLOCK, rb.recv_buffer);
        const int before = st.ring_put;
        receive(&rb);
        if (timer != nullptr && (i / AUDIO_BLOCK + 1) % (8000 / AUDIO_BLOCK) == 0) {
            ++current_time;
            timer(0, &p);
        }
        stored += (st.ring_put - before + MAXSTAGE) % MAXSTAGE;
    }
    return stored;
}

} // namespace bench

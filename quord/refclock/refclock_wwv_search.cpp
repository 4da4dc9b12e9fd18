// The WWV/WWVH driver's radio and input gain: an ICOM receiver tuned over
// the five channels, the input gain each channel last used, and the gain
// step from the clipping count.
#include <algorithm>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "refclock/audio.h"
#include "refclock/icom.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_wwv.h"

namespace {

constexpr int GAIN_STEP = 4;
constexpr int CLIP_LIMIT = 100; // clipped samples a second before the gain falls
constexpr int RADIO_ID_MASK = 0x7F;

wwv_decoder* unit_of(peer* p) {
    return static_cast<wwv_decoder*>(p->procptr->driver_unit);
}

int channel_index(int chan) {
    return std::clamp(chan, 0, WWV_NCHAN - 1);
}

} // namespace

int wwv_qsy(peer* p, int chan) {
    wwv_decoder* up = unit_of(p);
    if (up->radio_fd <= 0) return 0;
    chan = channel_index(chan);
    up->channels[channel_index(up->active_channel)].gain = up->gain;
    const int rval =
        icom_freq(up->radio_fd, static_cast<int>(p->ttl & RADIO_ID_MASK), wwv_qsy_mhz(chan));
    up->active_channel = chan;
    up->gain = up->channels[chan].gain;
    return rval;
}

void wwv_gain(peer* p) {
    wwv_decoder* up = unit_of(p);
    if (up->clip_count == 0)
        up->gain += GAIN_STEP;
    else if (up->clip_count > CLIP_LIMIT)
        up->gain -= GAIN_STEP;
    up->gain = std::clamp(up->gain, 0, WWV_MAX_GAIN);
    audio_gain(up->gain, up->monitor_gain, up->port);
    up->clip_count = 0;
    if (debug > 1) audio_show();
}

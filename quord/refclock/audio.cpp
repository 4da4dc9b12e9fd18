// The audio input. This platform has no audio control device: every
// control goes through audio_control(), and no control device is opened.
#include "refclock/audio.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/msyslog.h"
#include "refclock/audio_control.h"
#include "refclock/refclock_driver.h"

namespace {

// Lets one clock at a time hold the audio data device and sets its gains and ports through
// audio_control(). audio_clock_open has audio_init open the device and record the holder, then
// passes the descriptor to the I/O loop; audio_clock_close gives up the hold and takes the clock
// out of the loop. They share one audio_state, used without a lock, where audio_gain also
// remembers the last monitor gain and port.
struct audio_state {
    int holder_fd = -1; // data descriptor of the clock that holds the device
    audio_info info{};  // kept between calls, as audio_show reads it
    int last_mongain = -1;
    int last_port = -1;
};
audio_state audio;

// Clamps to 0 to 255, so -5 gives 0 and 300 gives 255.
uint32_t setting(int value) {
    // A negative value would read as "leave unchanged".
    return static_cast<uint32_t>(std::clamp(value, 0, static_cast<int>(AUDIO_MAX_GAIN)));
}

} // namespace

void init_audio() {
    audio = audio_state{};
}

int audio_init(const char* dname, int bufsiz, int /*unit*/) {
    if (audio.holder_fd >= 0) {
        // Set by hand, as no system call has failed here and %m prints errno.
        errno = EBUSY;
        msyslog(LOG_ERR, "audio_init: %s %m", dname);
        return -1;
    }
    const int fd = open(dname, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        msyslog(LOG_ERR, "audio_init: %s %m", dname);
        return -1;
    }
    audio_info want = audio_info_keep_all();
    want.play.gain = AUDIO_MAX_GAIN;
    want.play.port = AUDIO_SPEAKER;
    // A negative size becomes 0; cast unclamped, -1 would equal AUDIO_KEEP.
    want.record.buffer_size = static_cast<uint32_t>(std::max(bufsiz, 0));
    if (audio_control().set_info(&want) < 0) {
        msyslog(LOG_ERR, "audio: invalid control device parameters");
        close(fd);
        return -1;
    }
    // Recorded only once the controls have accepted the settings, so the failures above leave the
    // device free to others.
    audio.holder_fd = fd;
    audio.last_mongain = -1; // a new holder sets its own
    audio.last_port = -1;
    return fd;
}

int audio_clock_open(peer* p, void (*receive)(recvbuf*), int bufsiz, int unit) {
    refclock_state* pp = p->procptr;
    const int fd = audio_init(AUDIO_DEVICE, bufsiz, unit);
    if (fd < 0) return -1;
    pp->io.receive = receive;
    pp->io.peer = p;
    pp->io.read_size = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        audio_release(fd);
        close(fd);
        // With -1 here, a later audio_clock_close returns at once.
        pp->io.fd = -1;
        return -1;
    }
    return fd;
}

void audio_clock_close(peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd == -1) return;
    audio_release(pp->io.fd);
    io_closeclock(&pp->io);
}

void audio_release(int fd) {
    if (fd >= 0 && fd == audio.holder_fd) audio.holder_fd = -1;
}

int audio_gain(int gain, int mongain, int port) {
    if (audio_control().get_info(&audio.info) < 0) {
        msyslog(LOG_ERR, "audio_gain: %m");
        return -1;
    }
    audio_info want = audio_info_keep_all();
    want.record.encoding = AUDIO_ENCODING_ULAW;
    want.record.error = 0;
    want.record.gain = setting(gain);
    // Compared as passed, before clamping. After audio_init the remembered value is -1, so a
    // mongain of 0 is sent on the first call and left out of the second.
    if (mongain != audio.last_mongain) want.monitor_gain = setting(mongain);
    if (port != audio.last_port && port >= 0) want.record.port = static_cast<uint32_t>(port);
    if (audio_control().set_info(&want) < 0) {
        msyslog(LOG_ERR, "audio_gain: %m");
        return -1;
    }
    // Remembered only after success, so a change that failed is sent again by the next call.
    audio.last_mongain = mongain;
    audio.last_port = port;
    // set_info has refilled want with the state from before the call, so this is the earlier flag,
    // not the 0 sent above.
    return static_cast<int>(want.record.error);
}

void audio_show() {
    audio_device dev{};
    if (audio_control().get_device(&dev) == 0) {
        // The texts need not end in NUL: at most their 16 characters.
        mprintf("audio: name %.16s, version %.16s, config %.16s\n", dev.name, dev.version,
                dev.config);
    }
    if (audio_control().get_info(&audio.info) < 0) return;
    const audio_prinfo& r = audio.info.record;
    mprintf("audio: rate %d, chan %d, prec %d, code %d, gain %d, mon %d, port %d\n",
            static_cast<int>(r.sample_rate), static_cast<int>(r.channels),
            static_cast<int>(r.precision), static_cast<int>(r.encoding), static_cast<int>(r.gain),
            static_cast<int>(audio.info.monitor_gain), static_cast<int>(r.port));
    mprintf("audio: samples %d, eof %d, pause %d, error %d, waiting %d, balance %d\n",
            static_cast<int>(r.samples), static_cast<int>(r.eof), static_cast<int>(r.pause),
            static_cast<int>(r.error), static_cast<int>(r.waiting), static_cast<int>(r.balance));
}

// With n = 160 the block lasts 160 / 8000 = 0.02 s, so the result is 20 ms before recv_time.
lfp audio_first_sample(const lfp& recv_time, int n) {
    lfp t = recv_time;
    lfp_sub(t, lfp_from_double(static_cast<double>(n) / 8000));
    return t;
}

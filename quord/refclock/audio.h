// The audio input of the radio and time-code drivers: opening the device,
// setting the codec's input (gain, port, monitor gain) and printing its
// state. One process-wide state: only one clock at a time may hold the
// device, since two readers would split its samples between them.
#pragma once

#include "quor/fixed_point.h"

inline constexpr const char* AUDIO_DEVICE = "/dev/audio";

// Opens the device (read-write, non-blocking, never created) and sets the
// play gain and port and the record buffer size; the data descriptor, or
// -1 (logged "audio_init: DEVICE ERROR"; EBUSY while another clock holds
// the device). The unit is not used.
int audio_init(const char* dname, int bufsiz, int unit);
// Sets the record encoding (mu-law), clears the overflow flag and sets the
// record gain; the monitor gain and the record port only when they differ
// from the last ones passed. The overflow flag from before the call, or -1
// when a control call failed (logged "audio_gain: ERROR").
int audio_gain(int gain, int mongain, int port);
// The device's name, settings and counters on standard output.
void audio_show();
// The holder of the data descriptor fd gives the device up (before closing
// it), so that another clock may open it.
void audio_release(int fd);
// The audio state back at its start: no holder, no gains remembered.
void init_audio();

struct peer;
struct recvbuf;
// The device as the input of clock p: opened with audio_init and given to
// the I/O loop (receive, whole reads of what is there); the descriptor, or
// -1 with nothing left open or held.
int audio_clock_open(peer* p, void (*receive)(recvbuf*), int bufsiz, int unit);
// The clock's device given up and taken from the I/O loop, when it has one.
void audio_clock_close(peer* p);

// The moment of the first of the n samples of a block read at recv_time:
// a block ends as its last sample arrives, 8000 samples a second.
lfp audio_first_sample(const lfp& recv_time, int n);
// A sample limited to +-limit, each limited one counted in clips (the
// drivers' gain steps down on the count).
inline double audio_clip(double x, double limit, int& clips) {
    if (x > limit) {
        ++clips;
        return limit;
    }
    if (x < -limit) {
        ++clips;
        return -limit;
    }
    return x;
}

// Type 17, the Datum Precision Time System.
#include "refclock/refclock_datum.h"

#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ntp_peer.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "refclock/clock_input.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace datum {
// Holds the six request characters without a terminating NUL, so it has to be passed with
// TIME_REQUEST_SIZE and not as a C string.
uint8_t TIME_REQUEST[TIME_REQUEST_SIZE];
int nunits;
} // namespace datum

namespace {

constexpr const char DATUM_DEVICE[] = "/dev/datum";
// An int8_t count must be able to hold this value. It is one more than DATUM_ANSWER, so a count
// stopped here can't be mistaken for a complete answer.
constexpr int8_t DATUM_OVERRUN = sizeof(datum_unit::reply); // more than an answer came
constexpr cc_t DATUM_VTIME = 30;                            // tenths of a second

// Answers come from the device: a clock that sends rubbish must not fill
// the log.
log_limit bad_clocktime{"Datum_PTS: Bad clocktime"};

datum_unit* unit_of(const peer* p) {
    return static_cast<datum_unit*>(p->procptr->driver_unit);
}

int high(uint8_t octet) {
    return octet >> 4;
}
int low(uint8_t octet) {
    return octet & 0x0f;
}

// The answer is complete: its sample.
void datum_take(peer* p, datum_unit* datum) {
    refclock_state* pp = p->procptr;
    const auto answer = datum_decode(std::span<const uint8_t, DATUM_ANSWER>(
        reinterpret_cast<const uint8_t*>(datum->reply), DATUM_ANSWER));
    // A refused answer leaves the unit's last decoded time and count as they were. nbytes stays at
    // 7, so the rest of this poll brings no second attempt.
    if (!answer) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    datum->day = answer->day;
    datum->hour = answer->hour;
    datum->minute = answer->minute;
    datum->second = answer->second;
    datum->msec = answer->msec;
    datum->usec = answer->msec * 1000;
    // The answer names a day but no year, so the arrival time of its first octet goes in as the
    // reference, and year_start is kept in the unit between calls.
    if (!clocktime(datum->day, datum->hour, datum->minute, datum->second, 0,
                   datum->answer_time.seconds, &datum->year_start, &datum->ref_time.seconds)) {
        msyslog_limited(bad_clocktime, LOG_ERR, "Datum_PTS: Bad clocktime");
        return;
    }
    datum->ref_time.fraction = tval_frac_to_lfp_frac(datum->usec);
    ++datum->count;
    // Both the sample and last_ref must be in place before refclock_receive, which copies last_ref
    // into the peer and drains the ring at once.
    refclock_process_offset(pp, datum->ref_time, datum->answer_time, pp->fudgetime1);
    pp->last_ref = datum->ref_time;
    refclock_receive(p);
}

} // namespace

// Takes one decimal digit from each half octet. For example, 01 23 14 35 42 67 80 (hex) gives day
// 123, 14:35:42 and 678 ms. The high half of the first octet and the low half of the last are not
// read.
std::optional<datum_answer> datum_decode(std::span<const uint8_t, DATUM_ANSWER> r) {
    // The tens of hours keep two bits and the tens of minutes and seconds three; the bits masked
    // off there are ignored and don't make an answer bad.
    const int digits[] = {low(r[0]), high(r[1]),        low(r[1]), (r[2] >> 4) & 0x3,
                          low(r[2]), (r[3] >> 4) & 0x7, low(r[3]), (r[4] >> 4) & 0x7,
                          low(r[4]), high(r[5]),        low(r[5]), high(r[6])};
    if (std::any_of(std::begin(digits), std::end(digits), [](int d) { return d > 9; }))
        return std::nullopt;
    datum_answer a{};
    a.day = digits[0] * 100 + digits[1] * 10 + digits[2];
    a.hour = digits[3] * 10 + digits[4];
    a.minute = digits[5] * 10 + digits[6];
    a.second = digits[7] * 10 + digits[8];
    a.msec = digits[9] * 100 + digits[10] * 10 + digits[11];
    // Digits that are each valid can still make hour 29 or minute 75, hence the range check.
    // Second 60 passes, which leaves room for a leap second.
    if (a.day < 1 || a.day > 366 || a.hour > 23 || a.minute > 59 || a.second > 60)
        return std::nullopt;
    return a;
}

// Raw eight-bit input with even parity: with no input translation or flow control, octets such as
// 0x11 and 0x13, which are valid packed decimal, reach the decoder unchanged.
void datum_line_settings(termios& t) {
    t = termios{};
    t.c_iflag = IGNBRK;
    t.c_oflag = 0;
    t.c_cflag = CS8 | PARENB | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = DATUM_VTIME;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
}

void datum_init() {
    // Has to run before the first poll, since the request is all zeros until then.
    std::memcpy(datum::TIME_REQUEST, "//k/mn", datum::TIME_REQUEST_SIZE);
    datum::nunits = 0;
}

int datum_pts_start(int unit, peer* p) {
    // Non-blocking for good: a read waiting out VTIME would hold the
    // daemon up for 3 s.
    const int fd = open(DATUM_DEVICE, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        msyslog(LOG_ERR, "Datum_PTS: open(\"%s\", O_RDWR) failed: %m", DATUM_DEVICE);
        return 0;
    }
    auto* datum = new datum_unit{};
    datum->unit = unit;
    datum->fd = fd;
    termios t{};
    datum_line_settings(t);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        msyslog(LOG_ERR, "Datum_PTS: tcsetattr(\"%s\") failed: %m", DATUM_DEVICE);
        close(fd);
        delete datum;
        return 0;
    }
    refclock_state* pp = p->procptr;
    datum->peer = p;
    // The driver_unit slot is filled only after this succeeds, so after a failed start
    // datum_shutdown finds null and doesn't free the record again.
    if (!refclock_add_line(p, fd, datum_receive)) {
        msyslog(LOG_ERR, "Datum_PTS: Problem adding clock");
        delete datum;
        return 0;
    }
    pp->driver_unit = datum;
    ++datum::nunits;
    return 1;
}

void datum_shutdown(int /*unit*/, peer* p) {
    msyslog(LOG_ERR, "Datum_PTS: Shutdown Datum PTS");
    refclock_state* pp = p->procptr;
    datum_unit* datum = unit_of(p);
    if (datum == nullptr) return;
    // Input is detached before the record goes, so that datum_receive is not left with a freed
    // unit.
    refclock_detach_input(pp->io);
    delete datum;
    pp->driver_unit = nullptr;
}

void datum_poll(int /*unit*/, peer* p) {
    datum_unit* datum = unit_of(p);
    if (datum == nullptr) return;
    const ssize_t n = write(datum->fd, datum::TIME_REQUEST, datum::TIME_REQUEST_SIZE);
    if (n < datum::TIME_REQUEST_SIZE)
        std::fprintf(stderr, "TIME_REQUEST: %s\n", std::strerror(n < 0 ? errno : EAGAIN));
    // What comes next starts a new answer.
    datum->nbytes = 0;
}

// Gathers an answer that may arrive in pieces: 3 octets and then 4 bring nbytes to 7 and the
// answer is taken. Eight or more in one piece go straight to DATUM_OVERRUN and nothing is decoded.
void datum_receive(recvbuf* rb) {
    const refclock_state* pp = clock_of(rb);
    if (pp == nullptr || pp->driver_unit == nullptr || rb->recv_length <= 0) return;
    auto* datum = static_cast<datum_unit*>(pp->driver_unit);
    // More than an answer: nothing until the next poll starts a new one.
    if (datum->nbytes >= DATUM_OVERRUN) return;
    // Only the first piece sets the time stamp, so an answer split over several reads is still
    // timed by its start.
    if (datum->nbytes == 0) datum->answer_time = rb->recv_time;
    const int length = std::min(rb->recv_length, static_cast<int>(RX_BUFF_SIZE));
    const int room = DATUM_OVERRUN - datum->nbytes;
    // The copy is cut to the room left in reply, while nbytes is worked out from the full length
    // and then capped; surplus octets are thus noticed but not stored.
    std::memcpy(datum->reply + datum->nbytes, rb->recv_buffer, std::min(length, room));
    datum->nbytes = static_cast<int8_t>(std::min(datum->nbytes + length, int{DATUM_OVERRUN}));
    if (datum->nbytes == DATUM_ANSWER) datum_take(rb->recv_peer, datum);
}

const refclock_driver refclock_datum{datum_pts_start, datum_shutdown, datum_poll, nullptr,
                                     datum_init,      nullptr,        nullptr};

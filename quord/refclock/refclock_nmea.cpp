// Type 20, the NMEA GPS receiver. Each accepted sentence becomes one
// sample, at most one a second; the poll delivers them. With flag1 the
// receive time of a sentence is replaced by the PPS edge it belongs to.
// When the line or the relay ends, the device is closed and opened anew at
// the next poll.
#include "refclock/refclock_nmea.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_intres.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "refclock/nmea_dates.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

// A relay's host name on its way through the name-lookup worker; the
// clock may be gone when the answer comes.
struct nmea_lookup {
    // The record is allocated in nmead_open and freed by relay_resolved, or by nmead_open itself
    // when the lookup cannot be queued. Shutdown just clears this pointer, because the worker
    // still holds the record.
    peer* p; // null once the clock is gone
};

namespace {

// Size of the path buffer in open_device, terminator included. "/dev/gps" takes 8 characters,
// which leaves 11 for the unit number.
constexpr int DEVICE_NAME_LIMIT = 20;
constexpr int PPS_NAME_LIMIT = 32;
constexpr int RELAY_NAME_LIMIT = 80;

struct line_speed {
    speed_t code;
    const char* text;
};
// Indexed by the baud rate bits of the mode. The last two entries repeat 4800, so that indices 6
// and 7 still give a usable speed, with a text that shows it was not asked for.
constexpr line_speed speeds[8] = {
    {B4800, "4800"},   {B9600, "9600"},     {B19200, "19200"},          {B38400, "38400"},
    {B57600, "57600"}, {B115200, "115200"}, {B4800, "4800 (fallback)"}, {B4800, "4800 (fallback)"},
};

// Null after nmea_shutdown, so the callbacks that may run later test the result before using it.
nmea_unit* unit_of(const peer* p) {
    return static_cast<nmea_unit*>(p->procptr->driver_unit);
}

// The masked and shifted mode must stay within 0 to 7, the bounds of the table; nothing here
// checks it.
const line_speed& speed_of(const peer* p) {
    return speeds[(p->ttl & NMEA_BAUDRATE_MASK) >> NMEA_BAUDRATE_SHIFT];
}

const char* name_of(const peer* p) {
    return refnumtoa(&p->srcadr);
}

// ---- The device ------------------------------------------------------------

// A socket never gets descriptor 0, as a serial line does not.
int not_zero(int fd) {
    // F_DUPFD_CLOEXEC with 1 picks the lowest free descriptor from 1 up. The old descriptor is
    // closed whether or not that worked, so on failure the caller gets -1 and has nothing to
    // close.
    if (fd != 0) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

// The first address of the list that a connect does not refuse at once.
int connect_without_waiting(const addrinfo* list) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int s = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) continue;
        s = not_zero(s);
        if (s < 0) continue;
        // EINPROGRESS counts as success: the socket is non-blocking and the handshake goes on in
        // the background. Later addresses are then not tried, even if this connection fails in the
        // end.
        if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) return s;
        close(s);
    }
    return -1;
}

// Takes over fd: on failure it is closed here, and callers must not close it again. The unit must
// already be attached, and the line state is reset before io_addclock so that octets of an earlier
// connection cannot run into the new one.
bool register_device(peer* p, int fd, bool is_socket) {
    refclock_state* pp = p->procptr;
    pp->io.fd = fd;
    unit_of(p)->is_socket = is_socket;
    unit_of(p)->partial_length = 0;
    if (io_addclock(&pp->io)) return true;
    close(fd);
    pp->io.fd = -1;
    return false;
}

// Second half of a relay open that nmead_open began. It runs when the name lookup is answered,
// frees the lookup record in either case, and then connects and registers as open_device would
// have done.
void relay_resolved(int rescode, int /*gai_errno*/, void* context, const char* name,
                    const char* service, const addrinfo* /*hints*/, const addrinfo* res) {
    auto* lookup = static_cast<nmea_lookup*>(context);
    peer* p = lookup->p;
    delete lookup;
    if (p == nullptr) return; // the clock went away meanwhile
    // Cleared before anything can fail, since nmea_poll does not reopen while a lookup is pending.
    unit_of(p)->lookup = nullptr;
    const int fd = rescode == 0 ? connect_without_waiting(res) : -1;
    if (rescode != 0)
        msyslog(LOG_ERR, "%s relay %s:%s: %s", name_of(p), name, service, gai_strerror(rescode));
    // Both failures end the same way: the next poll starts again from open_device, with a new
    // lookup if the relay is still given by name.
    if (fd < 0 || !register_device(p, fd, true)) {
        unit_of(p)->reopen_due = true;
        refclock_report(p, CEVNT_FAULT);
    }
}

// "[v6]:port" or "host:port": the host before the last colon.
bool split_relay(const std::string& text, std::string* host, std::string* port) {
    // The last colon counts because a v6 host contains colons itself. "relay:4000" gives "relay"
    // and "4000"; "relay:", ":4000" and "[]:4000" are refused because one part is empty.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    // The size test comes first because front() and back() must not be called on an empty string.
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    return !host->empty() && !port->empty();
}

// The serial line, else the relay, registered with the input handler.
enum class device_open {
    opened,
    refused, // a relay that did not take the connection now
    failed,  // no device, or it cannot be registered
};
// The same path serves both ways: first it is opened as a serial line, then read as a symbolic
// link whose target names the relay. The difference between refused and failed matters at start,
// where failed gives the clock up and refused leaves it to the poll; the poll retries after
// either.
device_open open_device(peer* p, int unit) {
    char path[DEVICE_NAME_LIMIT];
    std::snprintf(path, sizeof path, "/dev/gps%d", unit);
    const int fd = refclock_open(path, speed_of(p).code, LINE_CLK);
    if (fd > 0) return register_device(p, fd, false) ? device_open::opened : device_open::failed;
    const nmead_result relay = nmead_open(path, p);
    switch (relay.what) {
    case nmead_result::status::connecting:
        return register_device(p, relay.fd, true) ? device_open::opened : device_open::failed;
    // Nothing is registered yet, but the attempt counts as opened: relay_resolved finishes it and
    // sets reopen_due itself if it fails.
    case nmead_result::status::resolving:
        return device_open::opened;
    case nmead_result::status::failed:
        return device_open::refused;
    case nmead_result::status::no_relay:
        break;
    }
    return device_open::failed;
}

// The PPS binding, when it rides on the device, goes with it.
void close_device(peer* p) {
    refclock_state* pp = p->procptr;
    nmea_unit* up = unit_of(p);
    // This must come before io.fd is reset, as the comparison tells whether the pulse shares the
    // line. The handle is destroyed while its descriptor is still open. Clearing pps_tried lets
    // nmea_control bind again after the reopen; a separate PPS device keeps its binding.
    if (up->pps_tried && up->pps_fd == pp->io.fd) {
        if (up->pps_lit) time_pps_destroy(up->pps.handle);
        up->pps = pps_state{};
        up->pps_fd = -1;
        up->pps_tried = up->pps_lit = up->pps_gate = 0;
    }
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    pp->io.fd = -1;
    up->partial_length = 0;
    // Reopening is left to nmea_poll, so a relay that keeps dropping the connection is tried at
    // most once a poll.
    up->reopen_due = true;
}

// ---- PPS -----------------------------------------------------------------

void pps_on(int unit, peer* p, nmea_unit* up) {
    refclock_state* pp = p->procptr;
    // Set before the attempt, so that a failed one is not repeated, with its log message, at every
    // control call.
    up->pps_tried = 1;
    char path[PPS_NAME_LIMIT + 8];
    const int n = std::snprintf(path, sizeof path, "/dev/gpspps%d", unit);
    if (n >= PPS_NAME_LIMIT) {
        msyslog(LOG_ERR, "%s PPS device name too long", name_of(p));
        up->pps_fd = -1;
        return;
    }
    // Never created: without the device the serial line carries the pulse.
    up->pps_fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // From here pps_fd may equal io.fd. Every place that closes pps_fd has to compare the two, or
    // the clock's own line would be closed with it.
    if (up->pps_fd < 0) up->pps_fd = pp->io.fd;
    if (refclock_ppsapi(up->pps_fd, &up->pps)) {
        // pps_lit means that a handle exists; take_line and the cleanup code rely on it before
        // they touch the PPS state.
        up->pps_lit = 1;
        refclock_params(pp->fudge_flags, &up->pps);
    } else {
        msyslog(LOG_WARNING, "%s flag1 1 but PPSAPI fails", name_of(p));
    }
}

// Undoes pps_on and whatever relate_to_pps set on the association. The handle goes before the
// descriptor it was made on, and a descriptor shared with the serial line stays open.
void pps_off(peer* p, nmea_unit* up) {
    refclock_state* pp = p->procptr;
    if (up->pps_lit) time_pps_destroy(up->pps.handle);
    up->pps.handle = nullptr;
    if (up->pps_fd >= 0 && up->pps_fd != pp->io.fd) close(up->pps_fd);
    up->pps_fd = -1;
    up->pps_gate = up->pps_lit = up->pps_tried = 0;
    p->assoc_flags &= ~FLAG_PPS;
    p->precision = NMEA_PRECISION;
}

// Step 12 of a sentence: the edge it belongs to, if any.
void relate_to_pps(peer* p, nmea_unit* up, const lfp& reftime, lfp* rd_timestamp,
                   double* rd_fudge) {
    refclock_state* pp = p->procptr;
    // The receive time and the fudge are passed by pointer, so a match can replace both before
    // take_line forms the sample. Without a match the gate is left alone, and nmea_poll decides
    // when the PPS precision is lost.
    switch (refclock_ppsrelate(pp, &up->pps, &reftime, rd_timestamp, pp->fudgetime1, rd_fudge)) {
    case PPS_RELATE_PHASE:
        up->pps_gate = 1;
        p->precision = NMEA_PPS_PRECISION;
        // Only a phase match marks the association as PPS-driven; an edge match raises the
        // precision but leaves this flag as it was.
        p->assoc_flags |= FLAG_PPS;
        if (debug >= 2) mprintf("%s PPS_RELATE_PHASE\n", name_of(p));
        ++up->pps_phased;
        break;
    case PPS_RELATE_EDGE:
        up->pps_gate = 1;
        p->precision = NMEA_PPS_PRECISION;
        if (debug >= 2) mprintf("%s PPS_RELATE_EDGE\n", name_of(p));
        break;
    default:
        if (debug >= 2) mprintf("%s PPS_RELATE_NONE\n", name_of(p));
        break;
    }
}

// ---- One sentence ------------------------------------------------------------

// Step 7: time, date and quality of the sentence.
struct parsed {
    // Both start as false, so a sentence without a case in parse_sentence is refused by take_line
    // as a bad time.
    bool time_ok = false;
    bool date_ok = false;
    ntpcal_date date{};
    nmea_offset offset{};
};

// Fills the date from the fields of each sentence type and sets pp->leap as a side effect;
// take_line refuses LEAP_ALARM. The plain numbers passed to the helpers are field positions within
// the sentence, counted from the name as 0.
parsed parse_sentence(peer* p, nmea_unit* up, nmea_data* rdata, nmea_sentence s,
                      uint32_t rec_seconds) {
    refclock_state* pp = p->procptr;
    parsed r;
    gps_weektm wd{};
    int32_t nsec = 0;
    switch (s) {
    case NMEA_GPRMC:
        r.time_ok = parse_time(&r.date, &nsec, rdata, 1);
        r.date_ok = parse_date(&r.date, rdata, 9, 0) && unfold_century(&r.date, rec_seconds);
        pp->leap = parse_qual(rdata, 2, 'A', false);
        // With flag4 the position is blanked: in RMC, fields 3 to 6 are latitude, longitude and
        // their hemispheres. The fields needed for time, date and quality have been read by then.
        if (pp->fudge_flags & CLK_FLAG4) field_wipe(rdata, {3, 4, 5, 6});
        break;
    case NMEA_GPGGA:
        r.time_ok = parse_time(&r.date, &nsec, rdata, 1);
        // GGA and GLL carry no date, so the day is derived from the receive time. That needs a
        // valid time of day first, hence the test of time_ok.
        r.date_ok = r.time_ok && unfold_day(&r.date, rec_seconds);
        // GGA marks a missing fix with '0', while RMC and GLL mark valid data with 'A'; the last
        // argument tells the two conventions apart.
        pp->leap = parse_qual(rdata, 6, '0', true);
        if (pp->fudge_flags & CLK_FLAG4) field_wipe(rdata, {2, 4});
        break;
    case NMEA_GPGLL:
        r.time_ok = parse_time(&r.date, &nsec, rdata, 5);
        r.date_ok = r.time_ok && unfold_day(&r.date, rec_seconds);
        pp->leap = parse_qual(rdata, 6, 'A', false);
        if (pp->fudge_flags & CLK_FLAG4) field_wipe(rdata, {1, 3});
        break;
    case NMEA_GPZDA:
        r.time_ok = parse_time(&r.date, &nsec, rdata, 1);
        r.date_ok = parse_date(&r.date, rdata, 2, 1);
        // ZDA has no quality field, so it cannot be refused as unsynchronized.
        pp->leap = LEAP_NONE;
        break;
    case NMEA_GPZDG:
        r.time_ok = parse_time(&r.date, &nsec, rdata, 1);
        r.date_ok = parse_date(&r.date, rdata, 2, 1);
        pp->leap = parse_qual(rdata, 4, '0', true);
        r.offset.seconds = -1; // the time is that of the coming second
        break;
    case NMEA_PGRMF:
        r.time_ok = parse_time(&r.date, &nsec, rdata, 4);
        // The date is combined with the GPS week data to settle the century. The guess lives in
        // the unit, so it carries over from one sentence to the next.
        r.date_ok = parse_date(&r.date, rdata, 3, 0) && parse_weekdata(&wd, rdata, 1, 2, 5) &&
                    gpsfix_century(&r.date, &wd, &up->century_guess);
        pp->leap = parse_qual(rdata, 11, '0', true);
        if (pp->fudge_flags & CLK_FLAG4) field_wipe(rdata, {6, 8});
        break;
    default:
        break;
    }
    // The date holds whole seconds; the fraction travels in the offset and is applied by
    // eval_gps_time.
    r.offset.nanoseconds = nsec;
    return r;
}

// Step 3: when the sentence was received within its second.
void delay_line(peer* p, const char* line, lfp rd_timestamp) {
    char text[BMAX + 32];
    const int name = static_cast<int>(std::strcspn(line, ","));
    // Logs the fraction of the receive second and the text before the first comma. A fraction of a
    // quarter of LFP_SCALE on an RMC line gives "delay 0.250000 $GPRMC".
    msnprintf(text, sizeof text, "delay %0.6f %.*s", rd_timestamp.fraction / LFP_SCALE, name, line);
    refclock_clockstats(p, text);
}

// Carries one line through all the checks to a sample. The order matters: each early return counts
// or reports the line under the first reason that applies, and the unit's lasting state changes
// only once the checks before it have passed.
void take_line(peer* p, char* rd_lastcode, int rd_lencode, lfp rd_timestamp) {
    refclock_state* pp = p->procptr;
    nmea_unit* up = unit_of(p);
    const char* name = name_of(p);

    // Step 1: the form.
    nmea_data rdata;
    const int rc_chk = field_init(&rdata, rd_lastcode, rd_lencode);
    // A result of -1 is dropped without a report or a count, unlike 0, which is reported as a bad
    // reply.
    if (rc_chk == -1) return;
    if (rc_chk == 0) {
        if (debug) mprintf("%s invalid data: '%s'\n", name, rd_lastcode);
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    if (debug) mprintf("%s gpsread: %d '%s'\n", name, rd_lencode, rd_lastcode);
    ++up->lines;

    // Steps 2 to 6: which sentence, and whether it is wanted.
    const nmea_sentence s = nmea_identify(&rdata);
    // Must stay ahead of the code below, which uses s as an index into sentence_mode and
    // cksum_level.
    if (s == NMEA_UNKNOWN) return;
    if (p->ttl & NMEA_DELAYMEAS_MASK) delay_line(p, rd_lastcode, rd_timestamp);
    // With no message bits set in the mode, every known sentence is wanted.
    if ((p->ttl & NMEA_MESSAGE_MASK) && !(p->ttl & sentence_mode[s])) {
        ++up->skipped;
        return;
    }
    // The level for each sentence type can only rise. Once a type has arrived with result 2, a
    // later one with 1 is refused as broken and the level stays at 2, so a line that lost its
    // checksum in transit is not accepted.
    if (rc_chk < up->cksum_level[s]) {
        if (debug) mprintf("%s checksum missing: '%s'\n", name, rd_lastcode);
        refclock_report(p, CEVNT_BADREPLY);
        ++up->broken;
        return;
    }
    up->cksum_level[s] = static_cast<uint8_t>(rc_chk);
    // Once a GPZDG has been accepted the clock runs on GPS time, and the other sentences are
    // skipped so that the two time scales do not mix.
    if (up->gps_time && s != NMEA_GPZDG) {
        ++up->skipped;
        return;
    }

    // Steps 7 and 8: its time, date and quality.
    if (debug) mprintf("%s processing %d bytes, timecode '%s'\n", name, rd_lencode, rd_lastcode);
    const parsed r = parse_sentence(p, up, &rdata, s, rd_timestamp.seconds);
    int verdict = CEVNT_NOMINAL;
    // Time is tested before date because some dates are derived from the time; a bad time would
    // otherwise be reported as a bad date.
    if (!r.time_ok) {
        verdict = CEVNT_BADTIME;
        ++up->broken;
    } else if (!r.date_ok) {
        verdict = CEVNT_BADDATE;
        ++up->broken;
    } else if (pp->leap == LEAP_ALARM) {
        verdict = CEVNT_BADREPLY;
        ++up->unsynced;
    }
    if (verdict != CEVNT_NOMINAL) {
        // The refused line is saved as well, so that the poll can write it to the clock
        // statistics.
        save_ltc(pp, rd_lastcode, rd_lencode);
        refclock_report(p, verdict);
        return;
    }

    // Steps 9 and 10: the reference time, once per second.
    if (debug)
        mprintf("%s effective timecode: %04u-%02u-%02u %02d:%02d:%02d\n", name, r.date.year,
                r.date.month, r.date.monthday, r.date.hour, r.date.minute, r.date.second);
    if (s == NMEA_GPZDG && !up->gps_time) {
        msyslog(LOG_INFO, "%s using GPS time as if it were UTC", name);
        up->gps_time = 1;
    }
    const lfp reftime = eval_gps_time(p, &r.date, &r.offset, rd_timestamp, &up->epoch_warp);
    // Receivers send several sentences for the same second. If RMC and GGA both give 12:00:05, the
    // first to pass becomes the sample and the second counts as skipped.
    if (reftime == up->prev_reftime) {
        ++up->skipped;
        return;
    }
    up->prev_reftime = reftime;

    // Steps 11 to 13: the sample.
    double rd_fudge = pp->fudgetime2;
    if (debug) mprintf("%s using '%s'\n", name, rd_lastcode);
    ++up->used;
    save_ltc(pp, rd_lastcode, rd_lencode);
    // Stored before the PPS step, so last_rec keeps the time the sentence really came in and not
    // that of the edge.
    pp->last_rec = rd_timestamp;
    if (up->pps_lit) relate_to_pps(p, up, reftime, &rd_timestamp, &rd_fudge);
    refclock_process_offset(pp, reftime, rd_timestamp, rd_fudge);
}

// One line of octets as refclock_gtlin takes it from a receive buffer.
void take_octets(peer* p, const recvbuf* rb, const uint8_t* octets, std::size_t n, lfp when) {
    recvbuf line_rb;
    line_rb.fd = rb->fd;
    line_rb.recv_time = when;
    line_rb.recv_length = static_cast<int>(n);
    std::memcpy(line_rb.recv_buffer, octets, n);
    char line[BMAX];
    lfp rd_timestamp{};
    const int count = refclock_gtlin(&line_rb, line, &rd_timestamp);
    take_line(p, line, count, rd_timestamp);
}

// Either character ends a line. For CR LF the second one ends an empty line, which nmea_receive
// drops.
bool line_end(uint8_t c) {
    return c == '\n' || c == '\r';
}

} // namespace

// ---- Entry points --------------------------------------------------------------

nmead_result nmead_open(const char* path, peer* p) {
    char target[RELAY_NAME_LIMIT];
    const ssize_t n = readlink(path, target, sizeof target);
    // readlink fails on anything but a symbolic link, adds no terminator, and cuts a long target
    // without notice. A result that fills the buffer may have been cut, so it is refused.
    if (n <= 0 || n >= RELAY_NAME_LIMIT) return {nmead_result::status::no_relay, -1};
    std::string host;
    std::string port;
    if (!split_relay(std::string(target, static_cast<std::size_t>(n)), &host, &port))
        return {nmead_result::status::no_relay, -1};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Accepts literal addresses only, so this call does not wait for a name server while the main
    // loop stands still.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc == 0) {
        const int fd = connect_without_waiting(list);
        freeaddrinfo(list);
        if (fd < 0) return {nmead_result::status::failed, -1};
        return {nmead_result::status::connecting, fd};
    }
    // EAI_NONAME is taken to mean that the host is a name and not a literal address. Any other
    // error counts as no relay, which open_device turns into failed.
    if (rc != EAI_NONAME) return {nmead_result::status::no_relay, -1};

    // A host name: the worker looks it up, the main loop goes on.
    hints.ai_flags = 0;
    auto* lookup = new nmea_lookup{p};
    if (getaddrinfo_sometime(host.c_str(), port.c_str(), &hints, 0, relay_resolved, lookup) != 0) {
        delete lookup;
        return {nmead_result::status::failed, -1};
    }
    // Remembered for two users: nmea_shutdown clears the record's peer through it, and nmea_poll
    // holds back a second open while it is set.
    unit_of(p)->lookup = lookup;
    return {nmead_result::status::resolving, -1};
}

// Cuts a buffer into lines and hands each to take_octets. A relay's stream can break anywhere, so
// its unfinished tail waits in up->partial for the next read.
void nmea_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    nmea_unit* up = unit_of(p);
    if (up == nullptr) return;
    const auto length = static_cast<std::size_t>(
        std::clamp<int>(rb->recv_length, 0, static_cast<int>(RX_BUFF_SIZE)));
    const uint8_t* data = rb->recv_buffer;
    std::size_t start = 0;
    // The extra pass with i equal to length handles the octets after the last line end, so data[i]
    // must not be read in it.
    for (std::size_t i = 0; i <= length; ++i) {
        const bool end = i < length && line_end(data[i]);
        // A serial line hands over whole lines; a relay's last octets may
        // be the start of the next one.
        const bool last = i == length;
        if (!end && !last) continue;
        const std::size_t n = i - start;
        if (last && up->is_socket) {
            // Set only when nothing is held yet, so a line spread over three reads keeps the time
            // of the first.
            if (up->partial_length == 0) up->partial_time = rb->recv_time;
            const std::size_t room = sizeof up->partial - up->partial_length;
            // Octets beyond the room are dropped and the line goes on shortened, so a relay that
            // sends no line ends cannot overrun the buffer.
            const std::size_t kept = std::min(n, room);
            std::memcpy(up->partial + up->partial_length, data + start, kept);
            up->partial_length += kept;
            break;
        }
        if (up->partial_length > 0) {
            // The rest of a line begun in an earlier read, at its time.
            const std::size_t room = sizeof up->partial - up->partial_length;
            const std::size_t kept = std::min(n, room);
            std::memcpy(up->partial + up->partial_length, data + start, kept);
            // If one read ends in "$GPR" and the next begins with "MC,", the 4 octets held and the
            // new ones form one line, stamped with the time of the first read.
            const std::size_t whole = up->partial_length + kept;
            up->partial_length = 0;
            take_octets(p, rb, reinterpret_cast<const uint8_t*>(up->partial), whole,
                        up->partial_time);
        } else if (n > 0) {
            take_octets(p, rb, data + start, n, rb->recv_time);
        }
        start = i + 1;
    }
}

// Closes at once but does not reopen; close_device leaves that to the next poll.
void nmea_input_ended(refclock_io* rio, int /*error*/) {
    peer* p = rio->peer;
    if (p == nullptr || p->procptr == nullptr || unit_of(p) == nullptr) return;
    close_device(p);
    refclock_report(p, CEVNT_FAULT);
}

void nmea_control(int unit, const clock_stat* /*in*/, clock_stat* /*out*/, peer* p) {
    refclock_state* pp = p->procptr;
    nmea_unit* up = unit_of(p);
    if (up == nullptr) return;
    // Compares flag1 with pps_tried and not with pps_lit. After a failed attempt, flag1 must be
    // cleared and set again, or the shared line closed, before PPS is tried anew.
    if ((pp->fudge_flags & CLK_FLAG1) && !up->pps_tried)
        pps_on(unit, p, up);
    else if (!(pp->fudge_flags & CLK_FLAG1) && up->pps_tried)
        pps_off(p, up);
}

namespace {

int nmea_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    auto* up = new nmea_unit{};
    // Attached before the open, because register_device and nmead_open reach the unit through the
    // peer. The callbacks below must also be in place before io_addclock can deliver input.
    pp->driver_unit = up;
    pp->io.receive = nmea_receive;
    pp->io.input_ended = nmea_input_ended;
    pp->io.peer = p;
    pp->io.read_size = 0;
    pp->io.fd = -1;
    p->precision = NMEA_PRECISION;
    pp->description = "NMEA GPS Clock";
    pp->refid = refclock_refid("GPS");

    char path[64];
    // Checked here because open_device formats the same name into a buffer of exactly this size
    // without testing for truncation.
    if (std::snprintf(path, sizeof path, "/dev/gps%d", unit) >= DEVICE_NAME_LIMIT) {
        msyslog(LOG_ERR, "%s clock device name too long", name_of(p));
        return 0;
    }
    const device_open opened = open_device(p, unit);
    if (opened == device_open::failed) return 0;
    if (ntp_syslogmask & NLOG_CLOCKINFO)
        msyslog(LOG_NOTICE, "%s serial %s open at %s bps", name_of(p), path, speed_of(p).text);
    // A relay that refuses now is asked again at the next poll.
    if (opened == device_open::refused) {
        up->reopen_due = true;
        refclock_report(p, CEVNT_FAULT);
    }
    return 1;
}

void nmea_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    nmea_unit* up = unit_of(p);
    if (up != nullptr) {
        // The handle is destroyed before either descriptor closes. The PPS descriptor is closed
        // here only if it is a separate device; a shared one goes with io_closeclock below.
        if (up->pps_lit) time_pps_destroy(up->pps.handle);
        if (up->pps_tried && up->pps_fd >= 0 && up->pps_fd != pp->io.fd) close(up->pps_fd);
        // The worker may still answer. With the peer cleared, relay_resolved just frees its record
        // and does not touch the deleted unit.
        if (up->lookup != nullptr) up->lookup->p = nullptr;
        delete up;
    }
    pp->driver_unit = nullptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    pp->io.fd = -1;
}

void nmea_poll(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    nmea_unit* up = unit_of(p);

    // A device closed since the last poll is opened anew, as at start.
    if (up->reopen_due && up->lookup == nullptr) {
        // A lookup under way counts as opened and clears the flag; relay_resolved sets it again if
        // the relay cannot be reached.
        up->reopen_due = open_device(p, unit) != device_open::opened;
        if (up->reopen_due)
            refclock_report(p, CEVNT_FAULT);
        else // PPS that rode on the old line comes back with the new one
            nmea_control(unit, nullptr, nullptr, p);
    }

    // The gate is set by a PPS match and cleared at each poll. The first poll after a match keeps
    // the PPS precision; if no match follows before the next one, the flag and the precision fall
    // back.
    if (!up->pps_gate) {
        p->assoc_flags &= ~FLAG_PPS;
        p->precision = NMEA_PRECISION;
    } else {
        up->pps_gate = 0;
    }

    // An empty ring means that no sample has come in since it was last drained, so there is
    // nothing to deliver.
    if (pp->ring_get == pp->ring_put) {
        refclock_report(p, CEVNT_TIMEOUT);
    } else {
        ++pp->polls;
        pp->last_ref = pp->last_rec;
        refclock_receive(p);
    }

    if (p->ttl & NMEA_EXTLOG_MASK) {
        char text[BMAX + 80];
        // The counters follow the last line in the order lines, used, unsynced, broken, skipped,
        // pps_phased.
        msnprintf(text, sizeof text, "%s  %u %u %u %u %u %u",
                  pp->lencode > 0 ? pp->a_lastcode : "(none)", up->lines, up->used, up->unsynced,
                  up->broken, up->skipped, up->pps_phased);
        refclock_clockstats(p, text);
    } else if (pp->lencode > 0) {
        refclock_clockstats(p, pp->a_lastcode);
    }
    // Reset at every poll, so the logged numbers cover one poll interval.
    up->lines = up->used = up->unsynced = up->broken = up->skipped = up->pps_phased = 0;
}

void nmea_timer(int /*unit*/, peer* /*p*/) {}

} // namespace

// Order matters: nmea_shutdown, nmea_poll and nmea_timer have the same signature, so swapping them
// would compile without complaint.
const refclock_driver refclock_nmea{nmea_start, nmea_shutdown, nmea_poll, nmea_control,
                                    nmea_init,  nullptr,       nmea_timer};

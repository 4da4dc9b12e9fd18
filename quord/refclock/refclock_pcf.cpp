// Type 35, the Conrad parallel-port radio clock. Each poll reads the
// clock's 18-octet record of local time (binary digits), converts it to
// UTC in the process's time zone and delivers one sample.
#include "refclock/refclock_pcf.h"

#include <cstdio>
#include <ctime>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/systime.h"
#include "refclock/pcf_device.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"

namespace {

// Turns one device record per poll into a UTC sample for the association. pcf_start opens the
// device and has pcf_begin set the defaults; after that pcf_poll hands whatever it read to
// pcf_take, which either delivers a sample or reports one event and returns. The descriptor in
// io.fd links start, poll and shutdown, while pcf_take needs only the octets and so runs without a
// device.
constexpr int8_t PCF_PRECISION = -1;
constexpr const char PCF_DESCRIPTION[] = "Conrad parallel port radio clock";
constexpr double PCF_FUDGE1 = 0.1725; // seconds the record comes late
constexpr uint8_t VALID = 9;

// Two binary digits, units first; -1 when either is no digit.
int digits(std::span<const uint8_t> r, std::size_t units) {
    // Without this test a units octet of 3 and a tens octet of 12 would pass as 123. The caller
    // must already know that units + 1 lies inside the record.
    if (r[units] > 9 || r[units + 1] > 9) return -1;
    return r[units + 1] * 10 + r[units];
}

int pcf_start(int unit, peer* p) {
    char device[32];
    std::snprintf(device, sizeof device, "/dev/pcfclocks/%d", unit);
    // Two naming schemes are tried in turn. If both fail, the 0 is returned before anything in p
    // has changed.
    int fd = pcf_device().open_device(device);
    if (fd < 0) {
        std::snprintf(device, sizeof device, "/dev/pcfclock%d", unit);
        fd = pcf_device().open_device(device);
    }
    if (debug > 0) mprintf("starting PCF with device %s\n", device);
    if (fd < 0) return 0;
    p->procptr->io.fd = fd;
    pcf_begin(p);
    return 1;
}

void pcf_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd >= 0) pcf_device().close_device(pp->io.fd);
    // A second shutdown then closes nothing, rather than a descriptor number that may since have
    // been reused.
    pp->io.fd = -1;
}

void pcf_poll(int /*unit*/, peer* p) {
    uint8_t record[PCF_RECORD];
    const ssize_t n = pcf_device().read_record(p->procptr->io.fd, record);
    // A read error becomes an empty span, which pcf_take reports as CEVNT_FAULT just like a short
    // record.
    pcf_take(p, std::span(record, n > 0 ? static_cast<std::size_t>(n) : 0));
}

} // namespace

void pcf_begin(peer* p) {
    refclock_state* pp = p->procptr;
    p->precision = PCF_PRECISION;
    pp->description = PCF_DESCRIPTION;
    pp->fudgetime1 = PCF_FUDGE1;
    pp->refid = refclock_refid("PCF");
}

void pcf_take(peer* p, std::span<const uint8_t> r) {
    refclock_state* pp = p->procptr;
    // The size is tested first because everything below indexes the record up to octet 17.
    if (r.size() < PCF_RECORD || r[0] != VALID) {
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    const int second = digits(r, 2), minute = digits(r, 4), hour = digits(r, 6);
    const int mday = digits(r, 10), month = digits(r, 12), year = digits(r, 14);
    // Checked before the conversion, which would take month 13 as the
    // next January.
    if (second < 0 || second > 60 || minute < 0 || minute > 59 || hour < 0 || hour > 23 ||
        mday < 1 || mday > 31 || month < 1 || month > 12 || year < 0) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    // Octet 16 counts steps of 1/32 s and the low bit of octet 17 adds half a second: 8 with the
    // bit set gives 250000000 + 500000000 = 750000000 ns. 16 with the bit set makes a full second
    // and is refused.
    const long nsec = r[16] * 31250000L + ((r[17] & 1) ? 500000000L : 0L);
    if (nsec >= 1000000000L) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    std::tm local{};
    local.tm_sec = second;
    local.tm_min = minute;
    local.tm_hour = hour;
    local.tm_mday = mday;
    local.tm_mon = month - 1;
    // tm_year counts from 1900: 24 becomes 124, the year 2024, while 99 stays 1999.
    local.tm_year = year < 99 ? year + 100 : year;
    // Bit 0 means summer time and bit 1 standard time; with neither, mktime decides. The flag
    // settles which one is meant when an hour occurs twice in autumn.
    local.tm_isdst = (r[8] & 1) ? 1 : (r[8] & 2) ? 0 : -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    // This comes after mktime, so the text shows the fields as mktime normalized them.
    pp->lencode =
        static_cast<int>(std::strftime(pp->a_lastcode, BMAX, "%Y %m %d %H %M %S", &local));
    std::tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) {
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    get_systime(&pp->last_rec);
    ++pp->polls;
    pp->year = utc.tm_year + 1900;
    pp->day = utc.tm_yday + 1;
    pp->hour = utc.tm_hour;
    pp->minute = utc.tm_min;
    pp->second = utc.tm_sec;
    pp->nsec = static_cast<int32_t>(nsec);
    if (debug > 0)
        mprintf("pcf%d: time is %04d/%02d/%02d %02d:%02d:%02d UTC\n", p->clock_unit, pp->year,
                utc.tm_mon + 1, utc.tm_mday, pp->hour, pp->minute, pp->second);
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    refclock_clockstats(p, pp->a_lastcode);
    // CLK_FLAG2 makes the driver ignore the record's alarm bit.
    pp->leap = ((r[1] & 1) != 0 && (pp->fudge_flags & CLK_FLAG2) == 0) ? LEAP_ALARM : LEAP_NONE;
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
}

const refclock_driver refclock_pcf{pcf_start, pcf_shutdown, pcf_poll, nullptr,
                                   nullptr,   nullptr,      nullptr};

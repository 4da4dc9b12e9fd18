// Mode-6 variables: the system, association and reference-clock tables
// with their default lists, what each variable shows, the read and write
// handlers (opcodes 1 to 5), and the run-time variable lists.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/timex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "autokey.h"
#include "ntp_control.h"
#include "ntp_io.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_timer.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/status_text.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "refclock/refclock.h"

// Answers read and write requests for named variables in two steps: a handler first matches every
// requested name against a fixed table, then where there is one against a run-time list, and only
// afterwards calls an encoder per marked code. A variable's code is also its row number in its
// table, so enum and table must stay in step. Encoders append to the current reply, which
// ctl_flushpkt finishes; the handlers here return without flushing once they have called
// ctl_error. Trap messages are built from the same encoders, over a leading range of the codes.
// The run-time system list lives until init_control_vars, while a clock's list belongs to the
// request that fetched it.
ctl_var* ext_sys_var;

// ---- the fixed tables ----

// System variables, by code.
enum : uint16_t {
    // Codes begin at 1 because 0 marks the padding row and ends the default lists. The order
    // matters twice: each code must equal its row in sys_var, and ctl_put_trap_vars sends the
    // codes from 1 to CS_VARLIST, so a code inserted before that one also enters every system trap
    // message.
    CS_LEAP = 1,
    CS_STRATUM,
    CS_PRECISION,
    CS_ROOTDELAY,
    CS_ROOTDISPERSION,
    CS_REFID,
    CS_REFTIME,
    CS_POLL,
    CS_PEERID,
    CS_OFFSET,
    CS_DRIFT,
    CS_JITTER,
    CS_ERROR,
    CS_CLOCK,
    CS_PROCESSOR,
    CS_SYSTEM,
    CS_VERSION,
    CS_STABIL,
    CS_VARLIST,
    CS_TAI,
    CS_LEAPTAB,
    CS_LEAPEND,
    CS_RATE,
    CS_MRU_ENABLED,
    CS_MRU_DEPTH,
    CS_MRU_DEEPEST,
    CS_MRU_MINDEPTH,
    CS_MRU_MAXAGE,
    CS_MRU_MAXDEPTH,
    CS_MRU_MEM,
    CS_MRU_MAXMEM,
    CS_SS_UPTIME,
    CS_SS_RESET,
    CS_SS_RECEIVED,
    CS_SS_THISVER,
    CS_SS_OLDVER,
    CS_SS_BADFORMAT,
    CS_SS_BADAUTH,
    CS_SS_DECLINED,
    CS_SS_RESTRICTED,
    CS_SS_LIMITED,
    CS_SS_KODSENT,
    CS_SS_PROCESSED,
    CS_PEERADR,
    CS_PEERMODE,
    CS_BCASTDELAY,
    CS_AUTHDELAY,
    CS_AUTHKEYS,
    CS_AUTHFREEK,
    CS_AUTHKLOOKUPS,
    CS_AUTHKNOTFOUND,
    CS_AUTHKUNCACHED,
    CS_AUTHKEXPIRED,
    CS_AUTHENCRYPTS,
    CS_AUTHDECRYPTS,
    CS_AUTHRESET,
    CS_K_OFFSET,
    CS_K_FREQ,
    CS_K_MAXERR,
    CS_K_ESTERR,
    CS_K_STFLAGS,
    CS_K_TIMECONST,
    CS_K_PRECISION,
    CS_K_FREQTOL,
    CS_K_PPS_FREQ,
    CS_K_PPS_STABIL,
    CS_K_PPS_JITTER,
    CS_K_PPS_CALIBDUR,
    CS_K_PPS_CALIBS,
    CS_K_PPS_CALIBERRS,
    CS_K_PPS_JITEXC,
    CS_K_PPS_STBEXC,
    CS_IOSTATS_RESET,
    CS_TOTAL_RBUF,
    CS_FREE_RBUF,
    CS_USED_RBUF,
    CS_RBUF_LOWATER,
    CS_IO_DROPPED,
    CS_IO_IGNORED,
    CS_IO_RECEIVED,
    CS_IO_SENT,
    CS_IO_SENDFAILED,
    CS_IO_WAKEUPS,
    CS_IO_GOODWAKEUPS,
    CS_TIMERSTATS_RESET,
    CS_TIMER_OVERRUNS,
    CS_TIMER_XMTS,
    CS_FUZZ,
    CS_FLAGS,
    CS_HOST,
    CS_PUBLIC,
    CS_CERTIF,
    CS_SIGNATURE,
    CS_REVTIME,
    CS_IDENT,
    CS_DIGEST,
    CS_MAXCODE = CS_DIGEST,
};
// Adding a variable means raising this number and the row count below it together.
static_assert(CS_MAXCODE == 96);

// Row 0 is padding so that sys_var[code] is the row of that code, which the encoders rely on for
// their tags. Clients match on the text, which can differ from the enumerator: CS_POLL is asked
// for as "tc" and CS_DRIFT as "frequency". Only leap has write permission.
const ctl_var sys_var[] = {
    {0, CTL_VAR_PADDING, ""},
    {CS_LEAP, CTL_VAR_RW, "leap"},
    {CS_STRATUM, CTL_VAR_READ, "stratum"},
    {CS_PRECISION, CTL_VAR_READ, "precision"},
    {CS_ROOTDELAY, CTL_VAR_READ, "rootdelay"},
    {CS_ROOTDISPERSION, CTL_VAR_READ, "rootdisp"},
    {CS_REFID, CTL_VAR_READ, "refid"},
    {CS_REFTIME, CTL_VAR_READ, "reftime"},
    {CS_POLL, CTL_VAR_READ, "tc"},
    {CS_PEERID, CTL_VAR_READ, "peer"},
    {CS_OFFSET, CTL_VAR_READ, "offset"},
    {CS_DRIFT, CTL_VAR_READ, "frequency"},
    {CS_JITTER, CTL_VAR_READ, "sys_jitter"},
    {CS_ERROR, CTL_VAR_READ, "clk_jitter"},
    {CS_CLOCK, CTL_VAR_READ, "clock"},
    {CS_PROCESSOR, CTL_VAR_READ, "processor"},
    {CS_SYSTEM, CTL_VAR_READ, "system"},
    {CS_VERSION, CTL_VAR_READ, "version"},
    {CS_STABIL, CTL_VAR_READ, "clk_wander"},
    {CS_VARLIST, CTL_VAR_READ, "sys_var_list"},
    {CS_TAI, CTL_VAR_READ, "tai"},
    {CS_LEAPTAB, CTL_VAR_READ, "leapsec"},
    {CS_LEAPEND, CTL_VAR_READ, "expire"},
    {CS_RATE, CTL_VAR_READ, "mintc"},
    {CS_MRU_ENABLED, CTL_VAR_READ, "mru_enabled"},
    {CS_MRU_DEPTH, CTL_VAR_READ, "mru_depth"},
    {CS_MRU_DEEPEST, CTL_VAR_READ, "mru_deepest"},
    {CS_MRU_MINDEPTH, CTL_VAR_READ, "mru_mindepth"},
    {CS_MRU_MAXAGE, CTL_VAR_READ, "mru_maxage"},
    {CS_MRU_MAXDEPTH, CTL_VAR_READ, "mru_maxdepth"},
    {CS_MRU_MEM, CTL_VAR_READ, "mru_mem"},
    {CS_MRU_MAXMEM, CTL_VAR_READ, "mru_maxmem"},
    {CS_SS_UPTIME, CTL_VAR_READ, "ss_uptime"},
    {CS_SS_RESET, CTL_VAR_READ, "ss_reset"},
    {CS_SS_RECEIVED, CTL_VAR_READ, "ss_received"},
    {CS_SS_THISVER, CTL_VAR_READ, "ss_thisver"},
    {CS_SS_OLDVER, CTL_VAR_READ, "ss_oldver"},
    {CS_SS_BADFORMAT, CTL_VAR_READ, "ss_badformat"},
    {CS_SS_BADAUTH, CTL_VAR_READ, "ss_badauth"},
    {CS_SS_DECLINED, CTL_VAR_READ, "ss_declined"},
    {CS_SS_RESTRICTED, CTL_VAR_READ, "ss_restricted"},
    {CS_SS_LIMITED, CTL_VAR_READ, "ss_limited"},
    {CS_SS_KODSENT, CTL_VAR_READ, "ss_kodsent"},
    {CS_SS_PROCESSED, CTL_VAR_READ, "ss_processed"},
    {CS_PEERADR, CTL_VAR_READ, "peeradr"},
    {CS_PEERMODE, CTL_VAR_READ, "peermode"},
    {CS_BCASTDELAY, CTL_VAR_READ, "bcastdelay"},
    {CS_AUTHDELAY, CTL_VAR_READ, "authdelay"},
    {CS_AUTHKEYS, CTL_VAR_READ, "authkeys"},
    {CS_AUTHFREEK, CTL_VAR_READ, "authfreek"},
    {CS_AUTHKLOOKUPS, CTL_VAR_READ, "authklookups"},
    {CS_AUTHKNOTFOUND, CTL_VAR_READ, "authknotfound"},
    {CS_AUTHKUNCACHED, CTL_VAR_READ, "authkuncached"},
    {CS_AUTHKEXPIRED, CTL_VAR_READ, "authkexpired"},
    {CS_AUTHENCRYPTS, CTL_VAR_READ, "authencrypts"},
    {CS_AUTHDECRYPTS, CTL_VAR_READ, "authdecrypts"},
    {CS_AUTHRESET, CTL_VAR_READ, "authreset"},
    {CS_K_OFFSET, CTL_VAR_READ, "koffset"},
    {CS_K_FREQ, CTL_VAR_READ, "kfreq"},
    {CS_K_MAXERR, CTL_VAR_READ, "kmaxerr"},
    {CS_K_ESTERR, CTL_VAR_READ, "kesterr"},
    {CS_K_STFLAGS, CTL_VAR_READ, "kstflags"},
    {CS_K_TIMECONST, CTL_VAR_READ, "ktimeconst"},
    {CS_K_PRECISION, CTL_VAR_READ, "kprecis"},
    {CS_K_FREQTOL, CTL_VAR_READ, "kfreqtol"},
    {CS_K_PPS_FREQ, CTL_VAR_READ, "kppsfreq"},
    {CS_K_PPS_STABIL, CTL_VAR_READ, "kppsstab"},
    {CS_K_PPS_JITTER, CTL_VAR_READ, "kppsjitter"},
    {CS_K_PPS_CALIBDUR, CTL_VAR_READ, "kppscalibdur"},
    {CS_K_PPS_CALIBS, CTL_VAR_READ, "kppscalibs"},
    {CS_K_PPS_CALIBERRS, CTL_VAR_READ, "kppscaliberrs"},
    {CS_K_PPS_JITEXC, CTL_VAR_READ, "kppsjitexc"},
    {CS_K_PPS_STBEXC, CTL_VAR_READ, "kppsstbexc"},
    {CS_IOSTATS_RESET, CTL_VAR_READ, "iostats_reset"},
    {CS_TOTAL_RBUF, CTL_VAR_READ, "total_rbuf"},
    {CS_FREE_RBUF, CTL_VAR_READ, "free_rbuf"},
    {CS_USED_RBUF, CTL_VAR_READ, "used_rbuf"},
    {CS_RBUF_LOWATER, CTL_VAR_READ, "rbuf_lowater"},
    {CS_IO_DROPPED, CTL_VAR_READ, "io_dropped"},
    {CS_IO_IGNORED, CTL_VAR_READ, "io_ignored"},
    {CS_IO_RECEIVED, CTL_VAR_READ, "io_received"},
    {CS_IO_SENT, CTL_VAR_READ, "io_sent"},
    {CS_IO_SENDFAILED, CTL_VAR_READ, "io_sendfailed"},
    {CS_IO_WAKEUPS, CTL_VAR_READ, "io_wakeups"},
    {CS_IO_GOODWAKEUPS, CTL_VAR_READ, "io_goodwakeups"},
    {CS_TIMERSTATS_RESET, CTL_VAR_READ, "timerstats_reset"},
    {CS_TIMER_OVERRUNS, CTL_VAR_READ, "timer_overruns"},
    {CS_TIMER_XMTS, CTL_VAR_READ, "timer_xmts"},
    {CS_FUZZ, CTL_VAR_READ, "fuzz"},
    {CS_FLAGS, CTL_VAR_READ, "flags"},
    {CS_HOST, CTL_VAR_READ, "host"},
    {CS_PUBLIC, CTL_VAR_READ, "update"},
    {CS_CERTIF, CTL_VAR_READ, "cert"},
    {CS_SIGNATURE, CTL_VAR_READ, "signature"},
    {CS_REVTIME, CTL_VAR_READ, "until"},
    {CS_IDENT, CTL_VAR_READ, "ident"},
    {CS_DIGEST, CTL_VAR_READ, "digest"},
    {0, CTL_VAR_EOV, ""},
};
// 96 codes plus the padding row and the end row. The check catches a forgotten or doubled row, but
// not two rows in the wrong order.
static_assert(std::size(sys_var) == 98);

// The reply to a request without names follows this order, up to the closing 0. The elements are
// octets, so a code above 255 would not compile here.
constexpr uint8_t def_sys_var[] = {
    CS_VERSION,   CS_PROCESSOR, CS_SYSTEM,         CS_LEAP,   CS_STRATUM,
    CS_PRECISION, CS_ROOTDELAY, CS_ROOTDISPERSION, CS_REFID,  CS_REFTIME,
    CS_CLOCK,     CS_PEERID,    CS_POLL,           CS_RATE,   CS_OFFSET,
    CS_DRIFT,     CS_JITTER,    CS_ERROR,          CS_STABIL, CS_TAI,
    CS_LEAPTAB,   CS_LEAPEND,   CS_HOST,           CS_IDENT,  CS_FLAGS,
    CS_DIGEST,    CS_SIGNATURE, CS_PUBLIC,         CS_CERTIF, 0,
};

// Association variables, by code.
enum : uint16_t {
    // As with the system codes, each value must equal its row in peer_var. New codes that trap
    // messages should not carry belong after CP_CANDIDATE.
    CP_CONFIG = 1,
    CP_AUTHENABLE,
    CP_AUTHENTIC,
    CP_SRCADR,
    CP_SRCPORT,
    CP_DSTADR,
    CP_DSTPORT,
    CP_LEAP,
    CP_HMODE,
    CP_STRATUM,
    CP_PPOLL,
    CP_HPOLL,
    CP_PRECISION,
    CP_ROOTDELAY,
    CP_ROOTDISPERSION,
    CP_REFID,
    CP_REFTIME,
    CP_ORG,
    CP_REC,
    CP_XMT,
    CP_REACH,
    CP_UNREACH,
    CP_TIMER,
    CP_DELAY,
    CP_OFFSET,
    CP_JITTER,
    CP_DISPERSION,
    CP_KEYID,
    CP_FILTDELAY,
    CP_FILTOFFSET,
    CP_PMODE,
    CP_RECEIVED,
    CP_SENT,
    CP_FILTERROR,
    CP_FLASH,
    CP_TTL,
    CP_VARLIST,
    CP_IN,
    CP_OUT,
    CP_RATE,
    CP_BIAS,
    CP_SRCHOST,
    CP_TIMEREC,
    CP_TIMEREACH,
    CP_BADAUTH,
    CP_BOGUSORG,
    CP_OLDPKT,
    CP_SELDISP,
    CP_SELBROKEN,
    CP_CANDIDATE,
    CP_FLAGS,
    CP_HOST,
    CP_VALID,
    CP_INITSEQ,
    CP_INITKEY,
    CP_INITTSP,
    CP_SIGNATURE,
    CP_IDENT,
    CP_MAXCODE = CP_IDENT,
};
static_assert(CP_MAXCODE == 58);
// This is code 50, so trap messages leave out codes 51 to 58, from CP_FLAGS to CP_IDENT.
constexpr int CP_TRAP_LAST = CP_CANDIDATE; // the last one trap messages carry

// Some names are far from their codes: CP_XMT answers to "xleave", CP_RATE to "headway" and
// CP_FILTERROR to "filtdisp". The write handler does not look in this table, since it refuses
// every request that names an association.
const ctl_var peer_var[] = {
    {0, CTL_VAR_PADDING, ""},
    {CP_CONFIG, CTL_VAR_READ, "config"},
    {CP_AUTHENABLE, CTL_VAR_READ, "authenable"},
    {CP_AUTHENTIC, CTL_VAR_READ, "authentic"},
    {CP_SRCADR, CTL_VAR_READ, "srcadr"},
    {CP_SRCPORT, CTL_VAR_READ, "srcport"},
    {CP_DSTADR, CTL_VAR_READ, "dstadr"},
    {CP_DSTPORT, CTL_VAR_READ, "dstport"},
    {CP_LEAP, CTL_VAR_READ, "leap"},
    {CP_HMODE, CTL_VAR_READ, "hmode"},
    {CP_STRATUM, CTL_VAR_READ, "stratum"},
    {CP_PPOLL, CTL_VAR_READ, "ppoll"},
    {CP_HPOLL, CTL_VAR_READ, "hpoll"},
    {CP_PRECISION, CTL_VAR_READ, "precision"},
    {CP_ROOTDELAY, CTL_VAR_READ, "rootdelay"},
    {CP_ROOTDISPERSION, CTL_VAR_READ, "rootdisp"},
    {CP_REFID, CTL_VAR_READ, "refid"},
    {CP_REFTIME, CTL_VAR_READ, "reftime"},
    {CP_ORG, CTL_VAR_READ, "org"},
    {CP_REC, CTL_VAR_READ, "rec"},
    {CP_XMT, CTL_VAR_READ, "xleave"},
    {CP_REACH, CTL_VAR_READ, "reach"},
    {CP_UNREACH, CTL_VAR_READ, "unreach"},
    {CP_TIMER, CTL_VAR_READ, "timer"},
    {CP_DELAY, CTL_VAR_READ, "delay"},
    {CP_OFFSET, CTL_VAR_READ, "offset"},
    {CP_JITTER, CTL_VAR_READ, "jitter"},
    {CP_DISPERSION, CTL_VAR_READ, "dispersion"},
    {CP_KEYID, CTL_VAR_READ, "keyid"},
    {CP_FILTDELAY, CTL_VAR_READ, "filtdelay"},
    {CP_FILTOFFSET, CTL_VAR_READ, "filtoffset"},
    {CP_PMODE, CTL_VAR_READ, "pmode"},
    {CP_RECEIVED, CTL_VAR_READ, "received"},
    {CP_SENT, CTL_VAR_READ, "sent"},
    {CP_FILTERROR, CTL_VAR_READ, "filtdisp"},
    {CP_FLASH, CTL_VAR_READ, "flash"},
    {CP_TTL, CTL_VAR_READ, "ttl"},
    {CP_VARLIST, CTL_VAR_READ, "peer_var_list"},
    {CP_IN, CTL_VAR_READ, "in"},
    {CP_OUT, CTL_VAR_READ, "out"},
    {CP_RATE, CTL_VAR_READ, "headway"},
    {CP_BIAS, CTL_VAR_READ, "bias"},
    {CP_SRCHOST, CTL_VAR_READ, "srchost"},
    {CP_TIMEREC, CTL_VAR_READ, "timerec"},
    {CP_TIMEREACH, CTL_VAR_READ, "timereach"},
    {CP_BADAUTH, CTL_VAR_READ, "badauth"},
    {CP_BOGUSORG, CTL_VAR_READ, "bogusorg"},
    {CP_OLDPKT, CTL_VAR_READ, "oldpkt"},
    {CP_SELDISP, CTL_VAR_READ, "seldisp"},
    {CP_SELBROKEN, CTL_VAR_READ, "selbroken"},
    {CP_CANDIDATE, CTL_VAR_READ, "candidate"},
    {CP_FLAGS, CTL_VAR_READ, "flags"},
    {CP_HOST, CTL_VAR_READ, "host"},
    {CP_VALID, CTL_VAR_READ, "valid"},
    {CP_INITSEQ, CTL_VAR_READ, "initsequence"},
    {CP_INITKEY, CTL_VAR_READ, "initkey"},
    {CP_INITTSP, CTL_VAR_READ, "timestamp"},
    {CP_SIGNATURE, CTL_VAR_READ, "signature"},
    {CP_IDENT, CTL_VAR_READ, "ident"},
    {0, CTL_VAR_EOV, ""},
};
static_assert(std::size(peer_var) == 60);

// Sent in this order when a request names nothing, and by read_status for a single association.
// CP_INITSEQ is enough to show initkey and timestamp too, because ctl_putpeer writes all three for
// it.
constexpr uint8_t def_peer_var[] = {
    CP_SRCADR,
    CP_SRCPORT,
    CP_SRCHOST,
    CP_DSTADR,
    CP_DSTPORT,
    CP_OUT,
    CP_IN,
    CP_LEAP,
    CP_STRATUM,
    CP_PRECISION,
    CP_ROOTDELAY,
    CP_ROOTDISPERSION,
    CP_REFID,
    CP_REFTIME,
    CP_REC,
    CP_REACH,
    CP_UNREACH,
    CP_HMODE,
    CP_PMODE,
    CP_HPOLL,
    CP_PPOLL,
    CP_RATE,
    CP_FLASH,
    CP_KEYID,
    CP_TTL,
    CP_OFFSET,
    CP_DELAY,
    CP_DISPERSION,
    CP_JITTER,
    CP_XMT,
    CP_BIAS,
    CP_FILTDELAY,
    CP_FILTOFFSET,
    CP_FILTERROR,
    CP_HOST,
    CP_FLAGS,
    CP_SIGNATURE,
    CP_VALID,
    CP_INITSEQ,
    CP_IDENT,
    0,
};

// Reference-clock variables, by code.
enum : uint16_t {
    // Each value must equal its row in clock_var. Trap messages for a clock event run through all
    // of these codes, so a new one is sent there as well.
    CC_TYPE = 1,
    CC_TIMECODE,
    CC_POLL,
    CC_NOREPLY,
    CC_BADFORMAT,
    CC_BADDATA,
    CC_FUDGETIME1,
    CC_FUDGETIME2,
    CC_FUDGEVAL1,
    CC_FUDGEVAL2,
    CC_FLAGS,
    CC_DEVICE,
    CC_VARLIST,
    CC_MAXCODE = CC_VARLIST,
};

// The two fudge values are shown under what they mean for the clock: CC_FUDGEVAL1 as "stratum" and
// CC_FUDGEVAL2 as "refid".
const ctl_var clock_var[] = {
    {0, CTL_VAR_PADDING, ""},
    {CC_TYPE, CTL_VAR_READ, "type"},
    {CC_TIMECODE, CTL_VAR_READ, "timecode"},
    {CC_POLL, CTL_VAR_READ, "poll"},
    {CC_NOREPLY, CTL_VAR_READ, "noreply"},
    {CC_BADFORMAT, CTL_VAR_READ, "badformat"},
    {CC_BADDATA, CTL_VAR_READ, "baddata"},
    {CC_FUDGETIME1, CTL_VAR_READ, "fudgetime1"},
    {CC_FUDGETIME2, CTL_VAR_READ, "fudgetime2"},
    {CC_FUDGEVAL1, CTL_VAR_READ, "stratum"},
    {CC_FUDGEVAL2, CTL_VAR_READ, "refid"},
    {CC_FLAGS, CTL_VAR_READ, "flags"},
    {CC_DEVICE, CTL_VAR_READ, "device"},
    {CC_VARLIST, CTL_VAR_READ, "clock_var_list"},
    {0, CTL_VAR_EOV, ""},
};
static_assert(std::size(clock_var) == 15);

// The device text comes first; when the clock has one, ctl_putclock leaves out the numeric type
// that follows it here.
constexpr uint8_t def_clock_var[] = {
    CC_DEVICE,  CC_TYPE,       CC_TIMECODE,   CC_POLL,      CC_NOREPLY,   CC_BADFORMAT,
    CC_BADDATA, CC_FUDGETIME1, CC_FUDGETIME2, CC_FUDGEVAL1, CC_FUDGEVAL2, CC_FLAGS,
    0,
};

namespace {

// One kernel reading per second, however many kernel variables a reply
// shows.
struct kernel_reading {
    struct timex ntx {};
    // The value of current_time at the reading; it means something only while valid is true.
    unsigned long when = 0;
    // False before the first reading and after a failed one, so a failure is not cached and the
    // next kernel variable tries again.
    bool valid = false;
};
kernel_reading kernel;
log_limit adjtime_limit{"ntp_adjtime() for mode 6 query failed"};

// Returns a reference to the shared reading, not a copy, so a later call in another second
// overwrites what the caller holds. put_kernel fetches it anew for each variable, and within one
// second only the first successful call reaches the kernel.
const struct timex& kernel_values() {
    if (kernel.valid && kernel.when == current_time) return kernel.ntx;
    // Clearing the structure also sets its modes field to 0, which makes ntp_adjtime() a pure
    // read. A leftover mode bit would turn the query into a change of the kernel clock.
    kernel.ntx = {};
    // Only a negative result is a failure. Other results are clock states, so a kernel that
    // reports itself unsynchronised still gives a valid reading.
    if (sys_clock_iface().ntp_adjtime(&kernel.ntx) < 0) {
        msyslog_limited(adjtime_limit, LOG_ERR, "ntp_adjtime() for mode 6 query failed: %m");
        // After a failure the variables show zeros rather than whatever the call left behind.
        // Every further kernel variable in the reply repeats the call, which is why the message
        // goes through a log limit.
        kernel.ntx = {};
        kernel.valid = false;
    } else {
        kernel.valid = true;
        kernel.when = current_time;
    }
    return kernel.ntx;
}

// The kernel's offset and PPS jitter in microseconds, whatever unit it
// keeps them in.
double kernel_us(long v, const struct timex& ntx) {
    // With STA_NANO set the kernel counts nanoseconds, so 2500 becomes 2.5; without it 2500 is
    // already microseconds and stays 2500. Callers multiply by 1e-3 to show milliseconds.
    return (ntx.status & STA_NANO) ? static_cast<double>(v) / 1000.0 : static_cast<double>(v);
}

// Seconds as milliseconds.
constexpr double ms(double seconds) {
    return seconds * 1e3;
}

// A text of at most 255 characters, as the string variables show them.
void put_text(const char* tag, const char* text) {
    // The text must not be null, as strnlen reads it straight away; callers with an optional text
    // test it first. Anything longer is cut without notice.
    ctl_putstr(tag, text, strnlen(text, 255));
}

// The public-key type of the digest named by a numeric identifier, as its
// long name; null when there is none.
const char* signature_name(uint32_t nid) {
    // The lookup runs from identifier to short name, to digest, to the signature type OpenSSL
    // pairs with that digest, and then to its long name. SHA-256, for example, ends up as
    // sha256WithRSAEncryption. The last step can give null as well, so callers must test the
    // result.
    const char* sn = OBJ_nid2sn(static_cast<int>(nid));
    if (sn == nullptr) return nullptr;
    const EVP_MD* md = EVP_get_digestbyname(sn);
    if (md == nullptr) return nullptr;
    return OBJ_nid2ln(EVP_MD_get_pkey_type(md));
}

// The name part of a variable's text: up to "=" or its end.
std::size_t name_len(const char* text) {
    // Gives 3 for both "foo=bar" and "foo", so a row without a value counts as all name.
    return std::strcspn(text, "=");
}

// "tag=\"name,name,...\"": the table's names, then the name part of each
// row of extra. The names stop at the first that does not fit.
void ctl_put_varlist(const char* tag, const ctl_var* table, const ctl_var* extra) {
    // Room for every fixed name (the longest table's run to some 900
    // characters); the item continues across fragments.
    char buf[2048];
    const std::size_t taglen = std::strlen(tag);
    // Leaves room for the equals sign and both quotes, with one octet over. A tag too long for
    // that produces no item at all.
    if (taglen + 4 > sizeof buf) return;
    std::size_t n = 0;
    std::memcpy(buf, tag, taglen);
    n = taglen;
    buf[n++] = '=';
    buf[n++] = '"';
    bool first = true;
    bool full = false;
    // Appends one name, with a comma before every name except the first: "leap" takes 4 octets as
    // the first name, and "stratum" after it takes 8. Once a name has not fitted, full stays set,
    // so a shorter name further on cannot slip in and the list remains an unbroken beginning of
    // the whole.
    auto add = [&](const char* name, std::size_t len) {
        if (full) return;
        const std::size_t need = len + (first ? 0 : 1);
        if (n + need + 1 > sizeof buf) {
            full = true;
            return;
        }
        if (!first) buf[n++] = ',';
        std::memcpy(buf + n, name, len);
        n += len;
        first = false;
    };
    for (const ctl_var* v = table; !(v->flags & CTL_VAR_EOV); ++v)
        if (!(v->flags & CTL_VAR_PADDING)) add(v->text, std::strlen(v->text));
    // The run-time list may be null, and rows without a text are passed over. Only the part before
    // "=" goes in, so the list shows which variables exist and not their values.
    for (const ctl_var* v = extra; v != nullptr && !(v->flags & CTL_VAR_EOV); ++v)
        if (v->text != nullptr) add(v->text, name_len(v->text));
    if (n + 2 > sizeof buf) return;
    buf[n++] = '"';
    ctl_putdata(buf, n, false);
}

// Reached from the default case of ctl_putsys for the CS_K_ codes; any other code shows nothing.
// The tag comes from sys_var[varid], so the caller must already have checked the range.
void put_kernel(int varid) {
    const struct timex& ntx = kernel_values();
    const bool pps = ntx.shift != 0; // the PPS values read 0 until the kernel has a PPS signal
    switch (varid) {
    case CS_K_OFFSET:
        // Shown in milliseconds: a nanosecond kernel's 1500000 becomes 1500 microseconds and then
        // 1.5.
        ctl_putdblf(sys_var[varid].text, "%g", kernel_us(ntx.offset, ntx) * 1e-3);
        break;
    case CS_K_FREQ:
        // The kernel keeps frequencies in parts per million with a 16-bit fraction, so 98304 /
        // 65536 shows as 1.5. The tolerance, PPS frequency and PPS stability below are scaled the
        // same way.
        ctl_putdblf(sys_var[varid].text, ctl_def_sfp_fmt, static_cast<double>(ntx.freq) / 65536);
        break;
    case CS_K_MAXERR:
        // The two error bounds and the precision are microseconds whatever STA_NANO says, so they
        // skip kernel_us and are only divided down to milliseconds.
        ctl_putdblf(sys_var[varid].text, "%.6g", static_cast<double>(ntx.maxerror) * 1e-3);
        break;
    case CS_K_ESTERR:
        ctl_putdblf(sys_var[varid].text, "%.6g", static_cast<double>(ntx.esterror) * 1e-3);
        break;
    case CS_K_STFLAGS:
        put_text(sys_var[varid].text, k_st_flags(static_cast<uint32_t>(ntx.status)));
        break;
    case CS_K_TIMECONST:
        ctl_putint(sys_var[varid].text, ntx.constant);
        break;
    case CS_K_PRECISION:
        ctl_putdblf(sys_var[varid].text, "%.6g", static_cast<double>(ntx.precision) * 1e-3);
        break;
    case CS_K_FREQTOL:
        ctl_putdblf(sys_var[varid].text, ctl_def_sfp_fmt,
                    static_cast<double>(ntx.tolerance) / 65536);
        break;
    case CS_K_PPS_FREQ:
        ctl_putdblf(sys_var[varid].text, ctl_def_sfp_fmt,
                    pps ? static_cast<double>(ntx.ppsfreq) / 65536 : 0.0);
        break;
    case CS_K_PPS_STABIL:
        ctl_putdblf(sys_var[varid].text, ctl_def_sfp_fmt,
                    pps ? static_cast<double>(ntx.stabil) / 65536 : 0.0);
        break;
    case CS_K_PPS_JITTER:
        ctl_putdblf(sys_var[varid].text, ctl_def_dbl_fmt,
                    pps ? kernel_us(ntx.jitter, ntx) * 1e-3 : 0.0);
        break;
    case CS_K_PPS_CALIBDUR:
        // The kernel stores the calibration interval as a power of two in seconds: a shift of 4
        // shows 16. Without the pps test a shift of 0 would show 1 instead of 0.
        ctl_putint(sys_var[varid].text, pps ? 1L << ntx.shift : 0);
        break;
    case CS_K_PPS_CALIBS:
        ctl_putint(sys_var[varid].text, pps ? ntx.calcnt : 0);
        break;
    case CS_K_PPS_CALIBERRS:
        ctl_putint(sys_var[varid].text, pps ? ntx.errcnt : 0);
        break;
    case CS_K_PPS_JITEXC:
        ctl_putint(sys_var[varid].text, pps ? ntx.jitcnt : 0);
        break;
    case CS_K_PPS_STBEXC:
        ctl_putint(sys_var[varid].text, pps ? ntx.stbcnt : 0);
        break;
    default:
        break;
    }
}

// MRU memory in kibibytes, rounded half up.
unsigned long mru_kib(uint64_t entries) {
    // Adding 512 before the division rounds to the nearest unit: 1536 octets give 2048 / 1024 = 2,
    // while 1535 give 1. The 64-bit parameter makes the multiplication 64 bits wide too.
    return static_cast<unsigned long>((entries * MON_ENTRY_CONFIG_SIZE + 512) / 1024);
}

// A nonzero ID returns whatever association carries it, clock or not, so the caller must still
// test FLAG_REFCLOCK. For ID 0 the system peer is preferred if it is a clock, then the first clock
// in peer_list; the result is null when there is none.
peer* find_clock_peer(associd_t associd) {
    if (associd != 0) return findpeerbyassoc(associd);
    if (sys_peer != nullptr && (sys_peer->assoc_flags & FLAG_REFCLOCK)) return sys_peer;
    for (peer* p = peer_list; p != nullptr; p = p->next)
        if (p->assoc_flags & FLAG_REFCLOCK) return p;
    return nullptr;
}

// Marks of a request's items: one per fixed code, then one per row of a
// run-time list.
class want_list {
  public:
    // The size is fixed here, so a run-time list has to be counted before its marks are made.
    explicit want_list(std::size_t n) : wants_(n, 0) {}
    // An index beyond the end is ignored and does not set any_. Marking twice has no further
    // effect, so a variable named twice in a request is sent once.
    void mark(std::size_t i) {
        if (i < wants_.size()) {
            wants_[i] = 1;
            any_ = true;
        }
    }
    bool wanted(std::size_t i) const { return i < wants_.size() && wants_[i] != 0; }
    // False means that the request named nothing, which the handlers answer with the default list.
    bool any() const { return any_; }

  private:
    // Marks carry no order, so a reply lists variables by ascending code and not in the order of
    // the request.
    std::vector<uint8_t> wants_;
    bool any_ = false;
};

// The items of the request against a fixed table and, for names it lacks,
// a run-time list (rows marked from fixed_count on); false after error 5.
bool read_wanted(const ctl_var* table, std::size_t fixed_count, const ctl_var* extra,
                 want_list& wants) {
    // ctl_getitem sets this to the item's value. A read request is only about names, so the value
    // is not looked at.
    char* valuep = nullptr;
    for (;;) {
        // Null means the request has no more items. An end row means the name is not in this
        // table, and the same item is then tried against the run-time list.
        const ctl_var* v = ctl_getitem(table, &valuep);
        if (v == nullptr) return true;
        if (!(v->flags & CTL_VAR_EOV)) {
            wants.mark(v->code);
            continue;
        }
        v = ctl_getitem(extra, &valuep);
        if (v == nullptr) return true;
        if (v->flags & CTL_VAR_EOV) {
            ctl_error(CERR_UNKNOWNVAR);
            return false;
        }
        // A run-time row's code is its index, as add_var sets it, so row 2 of the system list
        // lands on mark 97 + 2 = 99. The handlers read the marks back with the same sum.
        wants.mark(fixed_count + v->code);
    }
}

// A run-time row as the reply shows it: its whole text.
void put_whole(const ctl_var& v) {
    // The stored text already has the form "name=value" or a bare name, so it goes out without a
    // tag or quotes being added.
    if (v.text != nullptr) ctl_putdata(v.text, std::strlen(v.text), false);
}

// Called for a nonzero association ID. All names are checked before the first variable is written,
// so an unknown name yields only the error. Associations have no run-time list, hence the direct
// loop instead of read_wanted.
void read_peervars() {
    const ctl_reply& r = ctl_cur();
    peer* p = nullptr;
    if (!ctl_status_of_request(&p)) return;
    // Only an authenticated reader clears the counter. report_event drops an association's events
    // once num_events reaches CTL_MAX_NEVENTS, so this is also what lets them be reported again.
    if (r.res_authokay) p->num_events = 0;
    want_list wants(CP_MAXCODE + 1);
    char* valuep = nullptr;
    for (;;) {
        const ctl_var* v = ctl_getitem(peer_var, &valuep);
        if (v == nullptr) break;
        if (v->flags & CTL_VAR_EOV) {
            ctl_error(CERR_UNKNOWNVAR);
            return;
        }
        wants.mark(v->code);
    }
    if (wants.any()) {
        for (int i = 1; i <= CP_MAXCODE; ++i)
            if (wants.wanted(static_cast<std::size_t>(i))) ctl_putpeer(i, p);
    } else {
        for (const uint8_t* cp = def_peer_var; *cp != 0; ++cp)
            ctl_putpeer(*cp, p);
    }
    ctl_flushpkt(0);
}

void read_sysvars() {
    ctl_reply& r = ctl_cur();
    // The status is taken before the next statement clears the event counter, so the clearing
    // cannot change the status word of this reply.
    r.res_status = ctlsysstatus();
    if (r.res_authokay) ctl_sys_num_events = 0;
    // 97 marks for codes 0 to 96; mark 0 stays unused so that a code can serve as its own index.
    const std::size_t fixed = CS_MAXCODE + 1;
    want_list wants(fixed + static_cast<std::size_t>(count_var(ext_sys_var)));
    if (!read_wanted(sys_var, fixed, ext_sys_var, wants)) return;
    if (wants.any()) {
        for (int i = 1; i <= CS_MAXCODE; ++i)
            if (wants.wanted(static_cast<std::size_t>(i))) ctl_putsys(i);
        // The list may be null when nothing has been set at run time, so the loop tests for that
        // before reading a row.
        for (int i = 0; ext_sys_var != nullptr && !(ext_sys_var[i].flags & CTL_VAR_EOV); ++i)
            if (wants.wanted(fixed + static_cast<std::size_t>(i))) put_whole(ext_sys_var[i]);
    } else {
        for (const uint8_t* cp = def_sys_var; *cp != 0; ++cp)
            ctl_putsys(*cp);
        // Without names in the request, only the run-time rows flagged CTL_VAR_DEFAULT are sent;
        // the others have to be asked for.
        for (int i = 0; ext_sys_var != nullptr && !(ext_sys_var[i].flags & CTL_VAR_EOV); ++i)
            if (ext_sys_var[i].flags & CTL_VAR_DEFAULT) put_whole(ext_sys_var[i]);
    }
    ctl_flushpkt(0);
}

// Writes both values high octet first, the network order: 0x1234 and 0x9614 become 12 34 96 14. It
// does not test for room, so the caller must keep four octets free.
void append_status_pair(uint8_t (&buf)[CTL_MAX_DATA_LEN], std::size_t& n, uint16_t a, uint16_t b) {
    buf[n++] = static_cast<uint8_t>(a >> 8);
    buf[n++] = static_cast<uint8_t>(a);
    buf[n++] = static_cast<uint8_t>(b >> 8);
    buf[n++] = static_cast<uint8_t>(b);
}

} // namespace

// ---- variable encoders ----

void ctl_putsys(int varid) {
    // The code is used as a row number at once, so anything outside the table is dropped first.
    // Code 0 would otherwise pick the padding row and its empty name.
    if (varid < 1 || varid > CS_MAXCODE) return;
    const char* tag = sys_var[varid].text;
    char str[256];
    switch (varid) {
    case CS_LEAP:
        ctl_putuint(tag, sys_leap);
        break;
    case CS_STRATUM:
        ctl_putuint(tag, sys_stratum);
        break;
    case CS_PRECISION:
        ctl_putint(tag, sys_precision);
        break;
    case CS_ROOTDELAY:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(sys_rootdelay));
        break;
    case CS_ROOTDISPERSION:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(sys_rootdisp));
        break;
    case CS_REFID:
        // From stratum 2 up to STRATUM_UNSPEC the reference ID is an address and is shown as one.
        // At stratum 0, 1 or STRATUM_UNSPEC it is handled as a short code, such as the name of a
        // clock.
        if (sys_stratum > 1 && sys_stratum < STRATUM_UNSPEC)
            ctl_putadr(tag, sys_refid, nullptr);
        else
            ctl_putrefid(tag, sys_refid);
        break;
    case CS_REFTIME:
        ctl_putts(tag, &sys_reftime);
        break;
    case CS_POLL:
        ctl_putuint(tag, sys_poll);
        break;
    case CS_PEERID:
        ctl_putuint(tag, sys_peer != nullptr ? sys_peer->associd : 0);
        break;
    case CS_OFFSET:
        ctl_putdblf(tag, ctl_def_dbl6_fmt, ms(last_offset));
        break;
    case CS_DRIFT:
        // A frequency is kept as a plain ratio and shown in parts per million: 0.000025 appears as
        // 25. The wander below is scaled alike.
        ctl_putdblf(tag, ctl_def_dbl_fmt, drift_comp * 1e6);
        break;
    case CS_JITTER:
        ctl_putdblf(tag, ctl_def_dbl6_fmt, ms(sys_jitter));
        break;
    case CS_ERROR:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(clock_jitter));
        break;
    case CS_CLOCK: {
        lfp now{};
        get_systime(&now);
        ctl_putts(tag, &now);
        break;
    }
    case CS_PROCESSOR:
        put_text(tag, utsnamebuf.machine);
        break;
    case CS_SYSTEM:
        std::snprintf(str, sizeof str, "%s/%s", utsnamebuf.sysname, utsnamebuf.release);
        put_text(tag, str);
        break;
    case CS_VERSION:
        put_text(tag, Version);
        break;
    case CS_STABIL:
        ctl_putdblf(tag, ctl_def_dbl_fmt, clock_stability * 1e6);
        break;
    case CS_VARLIST:
        ctl_put_varlist(tag, sys_var, ext_sys_var);
        break;
    case CS_TAI:
        // An unset value is left out of the reply altogether, even when the client asked for it by
        // name. Several cases below do the same, so a client cannot count on one answer per name.
        if (sys_tai > 0) ctl_putuint(tag, sys_tai);
        break;
    case CS_LEAPTAB:
    case CS_LEAPEND: {
        // Both variables come from one signature record and differ only in the field taken. A zero
        // time means there is nothing to show.
        leap_signature sig{};
        leapsec_getsig(&sig);
        const uint32_t when = varid == CS_LEAPTAB ? sig.ttime : sig.expire;
        if (when != 0) ctl_putfs(tag, when);
        break;
    }
    case CS_RATE:
        ctl_putuint(tag, ntp_minpoll);
        break;
    case CS_MRU_ENABLED:
        ctl_puthex(tag, static_cast<unsigned long>(mon_enabled));
        break;
    case CS_MRU_DEPTH:
        ctl_putuint(tag, mru_entries);
        break;
    case CS_MRU_DEEPEST:
        ctl_putuint(tag, mru_peakentries);
        break;
    case CS_MRU_MINDEPTH:
        ctl_putuint(tag, mru_mindepth);
        break;
    case CS_MRU_MAXAGE:
        ctl_putint(tag, mru_maxage);
        break;
    case CS_MRU_MAXDEPTH:
        ctl_putuint(tag, mru_maxdepth);
        break;
    case CS_MRU_MEM:
        ctl_putuint(tag, mru_kib(mru_entries));
        break;
    case CS_MRU_MAXMEM:
        ctl_putuint(tag, mru_kib(mru_maxdepth));
        break;
    case CS_SS_UPTIME:
        ctl_putuint(tag, current_time);
        break;
    case CS_SS_RESET:
        // Shows the seconds since the counters were last reset, not the time of the reset. The
        // authentication, I/O and timer reset variables are worked out the same way.
        ctl_putuint(tag, current_time - sys_stattime);
        break;
    case CS_SS_RECEIVED:
        ctl_putuint(tag, sys_received);
        break;
    case CS_SS_THISVER:
        ctl_putuint(tag, sys_newversion);
        break;
    case CS_SS_OLDVER:
        ctl_putuint(tag, sys_oldversion);
        break;
    case CS_SS_BADFORMAT:
        ctl_putuint(tag, sys_badlength);
        break;
    case CS_SS_BADAUTH:
        ctl_putuint(tag, sys_badauth);
        break;
    case CS_SS_DECLINED:
        ctl_putuint(tag, sys_declined);
        break;
    case CS_SS_RESTRICTED:
        ctl_putuint(tag, sys_restricted);
        break;
    case CS_SS_LIMITED:
        ctl_putuint(tag, sys_limitrejected);
        break;
    case CS_SS_KODSENT:
        ctl_putuint(tag, sys_kodsent);
        break;
    case CS_SS_PROCESSED:
        ctl_putuint(tag, sys_processed);
        break;
    case CS_PEERADR: {
        const char* ss = "0.0.0.0:0";
        // The placeholder stays when there is no system peer or when that peer has no local
        // address, so this variable is always present.
        if (sys_peer != nullptr && sys_peer->dstadr != nullptr) ss = sockporttoa(&sys_peer->srcadr);
        ctl_putunqstr(tag, ss, std::strlen(ss));
        break;
    }
    case CS_PEERMODE:
        ctl_putuint(tag, sys_peer != nullptr ? sys_peer->hmode : 0);
        break;
    case CS_BCASTDELAY:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(sys_bdelay));
        break;
    case CS_AUTHDELAY:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(sys_authdelay));
        break;
    case CS_AUTHKEYS:
        ctl_putuint(tag, authnumkeys);
        break;
    case CS_AUTHFREEK:
        ctl_putuint(tag, authnumfreekeys);
        break;
    case CS_AUTHKLOOKUPS:
        ctl_putuint(tag, authkeylookups);
        break;
    case CS_AUTHKNOTFOUND:
        ctl_putuint(tag, authkeynotfound);
        break;
    case CS_AUTHKUNCACHED:
        ctl_putuint(tag, authkeyuncached);
        break;
    case CS_AUTHKEXPIRED:
        ctl_putuint(tag, authkeyexpired);
        break;
    case CS_AUTHENCRYPTS:
        ctl_putuint(tag, authencryptions);
        break;
    case CS_AUTHDECRYPTS:
        ctl_putuint(tag, authdecryptions);
        break;
    case CS_AUTHRESET:
        ctl_putuint(tag, current_time - auth_timereset);
        break;
    case CS_IOSTATS_RESET:
        ctl_putuint(tag, current_time - io_timereset);
        break;
    case CS_TOTAL_RBUF:
        ctl_putuint(tag, total_recvbuffs());
        break;
    case CS_FREE_RBUF:
        ctl_putuint(tag, free_recvbuffs());
        break;
    case CS_USED_RBUF:
        ctl_putuint(tag, full_recvbuffs());
        break;
    case CS_RBUF_LOWATER:
        ctl_putuint(tag, lowater_additions());
        break;
    case CS_IO_DROPPED:
        ctl_putuint(tag, packets_dropped);
        break;
    case CS_IO_IGNORED:
        ctl_putuint(tag, packets_ignored);
        break;
    case CS_IO_RECEIVED:
        ctl_putuint(tag, packets_received);
        break;
    case CS_IO_SENT:
        ctl_putuint(tag, packets_sent);
        break;
    case CS_IO_SENDFAILED:
        ctl_putuint(tag, packets_notsent);
        break;
    case CS_IO_WAKEUPS:
        ctl_putuint(tag, handler_calls);
        break;
    case CS_IO_GOODWAKEUPS:
        ctl_putuint(tag, handler_pkts);
        break;
    case CS_TIMERSTATS_RESET:
        ctl_putuint(tag, current_time - timer_timereset);
        break;
    case CS_TIMER_OVERRUNS:
        ctl_putuint(tag, static_cast<unsigned long>(alarm_overflow));
        break;
    case CS_TIMER_XMTS:
        ctl_putuint(tag, timer_xmtcalls);
        break;
    case CS_FUZZ:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(sys_fuzz));
        break;
    case CS_FLAGS:
        if (crypto_flags != 0) ctl_puthex(tag, crypto_flags);
        break;
    case CS_SIGNATURE:
        if (crypto_flags != 0) {
            // The upper 16 bits hold the digest's identifier: flags of 0x02a00001 give 0x2a0, or
            // 672, which OpenSSL knows as SHA-256. An identifier without a usable digest leaves
            // the variable out.
            const char* name = signature_name(crypto_flags >> 16);
            if (name != nullptr) put_text(tag, name);
        }
        break;
    case CS_DIGEST:
        if (crypto_flags != 0) {
            const char* name = OBJ_nid2ln(crypto_nid);
            if (name != nullptr) put_text(tag, name);
        }
        break;
    case CS_IDENT:
        if (sys_ident != nullptr) put_text(tag, sys_ident);
        break;
    case CS_HOST:
        // The value is delimited by its length and not by a closing NUL, so put_text cannot be
        // used here; the same limit of 255 is applied by hand.
        if (hostval.value != nullptr && hostval.vallen > 0)
            ctl_putstr(tag, reinterpret_cast<const char*>(hostval.value),
                       std::min<std::size_t>(hostval.vallen, 255));
        break;
    case CS_PUBLIC:
        if (hostval.tstamp != 0) ctl_putfs(tag, hostval.tstamp);
        break;
    case CS_CERTIF:
        // Each certificate with its expiry; "until" goes only with one.
        for (const cert_entry* cp = cinfo; cp != nullptr; cp = cp->next) {
            char text[256];
            // The flags come last, so when subject and issuer are very long the flags are what the
            // buffer cuts off.
            std::snprintf(text, sizeof text, "%s %s 0x%x", cp->subject.c_str(), cp->issuer.c_str(),
                          static_cast<unsigned>(cp->flags));
            put_text(tag, text);
            ctl_putfs(sys_var[CS_REVTIME].text, cp->not_after);
        }
        break;
    case CS_REVTIME:
        break;
    default:
        // Whatever has no case above goes to put_kernel, which ignores codes it does not know. A
        // new system variable without its own case therefore shows nothing and raises no error.
        put_kernel(varid);
        break;
    }
}

// The association must not be null, as most cases read it directly. Values that are unset or do
// not apply are omitted instead of being shown as empty.
void ctl_putpeer(int id, peer* p) {
    if (id < 1 || id > CP_MAXCODE) return;
    const char* tag = peer_var[id].text;
    switch (id) {
    case CP_CONFIG:
        ctl_putuint(tag, !(p->assoc_flags & FLAG_PREEMPT));
        break;
    case CP_AUTHENABLE:
        ctl_putuint(tag, p->keyid == 0);
        break;
    case CP_AUTHENTIC:
        ctl_putuint(tag, (p->assoc_flags & FLAG_AUTHENTIC) != 0);
        break;
    case CP_SRCADR:
        ctl_putadr(tag, 0, &p->srcadr);
        break;
    case CP_SRCPORT:
        ctl_putuint(tag, sockaddr_port(&p->srcadr));
        break;
    case CP_DSTADR:
        ctl_putadr(tag, 0, p->dstadr != nullptr ? &p->dstadr->sin : nullptr);
        break;
    case CP_DSTPORT:
        ctl_putuint(tag, p->dstadr != nullptr ? sockaddr_port(&p->dstadr->sin) : 0);
        break;
    case CP_LEAP:
        ctl_putuint(tag, p->leap);
        break;
    case CP_HMODE:
        ctl_putuint(tag, p->hmode);
        break;
    case CP_STRATUM:
        ctl_putuint(tag, p->stratum);
        break;
    case CP_PPOLL:
        ctl_putuint(tag, p->ppoll);
        break;
    case CP_HPOLL:
        ctl_putuint(tag, p->hpoll);
        break;
    case CP_PRECISION:
        ctl_putint(tag, p->precision);
        break;
    case CP_ROOTDELAY:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(p->rootdelay));
        break;
    case CP_ROOTDISPERSION:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(p->rootdisp));
        break;
    case CP_REFID:
        // A reference clock keeps the short-code form whatever its stratum, because its ID names
        // the clock and is not an address.
        if (!(p->assoc_flags & FLAG_REFCLOCK) && p->stratum > 1 && p->stratum < STRATUM_UNSPEC)
            ctl_putadr(tag, p->refid, nullptr);
        else
            ctl_putrefid(tag, p->refid);
        break;
    case CP_REFTIME:
        ctl_putts(tag, &p->reftime);
        break;
    case CP_ORG:
        ctl_putts(tag, &p->aorg);
        break;
    case CP_REC:
        ctl_putts(tag, &p->rec);
        break;
    case CP_XMT:
        if (p->xleave != 0) ctl_putdblf(tag, ctl_def_dbl_fmt, ms(p->xleave));
        break;
    case CP_REACH:
        ctl_puthex(tag, p->reach);
        break;
    case CP_UNREACH:
        ctl_putuint(tag, static_cast<unsigned long>(p->unreach));
        break;
    case CP_TIMER:
        ctl_putuint(tag, static_cast<uint32_t>(p->nextdate - current_time));
        break;
    case CP_DELAY:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(p->delay));
        break;
    case CP_OFFSET:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(p->offset));
        break;
    case CP_JITTER:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(p->jitter));
        break;
    case CP_DISPERSION:
        ctl_putdblf(tag, ctl_def_dbl_fmt, ms(p->dispersion));
        break;
    case CP_KEYID:
        // IDs above NTP_MAXKEY are autokey's generated ones and are shown in hexadecimal;
        // configured key numbers stay decimal.
        if (p->keyid > NTP_MAXKEY)
            ctl_puthex(tag, p->keyid);
        else
            ctl_putuint(tag, p->keyid);
        break;
    case CP_FILTDELAY:
        // The three filter arrays are passed with the same starting point, so that the values at
        // one position in each of them belong to the same sample.
        ctl_putarray(tag, p->filtdelay, p->filter_nextpt);
        break;
    case CP_FILTOFFSET:
        ctl_putarray(tag, p->filtoffset, p->filter_nextpt);
        break;
    case CP_FILTERROR:
        ctl_putarray(tag, p->filtdisp, p->filter_nextpt);
        break;
    case CP_PMODE:
        ctl_putuint(tag, p->pmode);
        break;
    case CP_RECEIVED:
        ctl_putuint(tag, p->received);
        break;
    case CP_SENT:
        ctl_putuint(tag, p->sent);
        break;
    case CP_FLASH:
        ctl_puthex(tag, p->flash);
        break;
    case CP_TTL:
        // For a clock the number is shown as it stands. For other associations it is an index into
        // sys_ttl, so the range test guards the array; index 0 shows nothing.
        if (p->assoc_flags & FLAG_REFCLOCK)
            ctl_putuint(tag, p->ttl);
        else if (p->ttl > 0 && p->ttl < MAX_TTL)
            ctl_putint(tag, sys_ttl[p->ttl]);
        break;
    case CP_VARLIST:
        ctl_put_varlist(tag, peer_var, nullptr);
        break;
    case CP_IN:
        if (p->in > 0) ctl_putdblf(tag, ctl_def_dbl_fmt, p->in / 1000);
        break;
    case CP_OUT:
        if (p->out > 0) ctl_putdblf(tag, ctl_def_dbl_fmt, p->out / 1000);
        break;
    case CP_RATE:
        ctl_putuint(tag, static_cast<unsigned long>(p->headway));
        break;
    case CP_BIAS:
        if (p->bias != 0) ctl_putdblf(tag, ctl_def_dbl_fmt, ms(p->bias));
        break;
    case CP_SRCHOST:
        if (p->srchost != nullptr) put_text(tag, p->srchost);
        break;
    case CP_TIMEREC:
        ctl_putuint(tag, current_time - p->timerec);
        break;
    case CP_TIMEREACH:
        ctl_putuint(tag, current_time - p->timereach);
        break;
    case CP_BADAUTH:
        ctl_putuint(tag, p->badauth);
        break;
    case CP_BOGUSORG:
        ctl_putuint(tag, p->bogusorg);
        break;
    case CP_OLDPKT:
        ctl_putuint(tag, p->oldpkt);
        break;
    case CP_SELDISP:
        ctl_putuint(tag, p->seldisp);
        break;
    case CP_SELBROKEN:
        ctl_putuint(tag, p->selbroken);
        break;
    case CP_CANDIDATE:
        ctl_putuint(tag, p->candidate);
        break;
    case CP_FLAGS:
        if (p->crypto != 0) ctl_puthex(tag, p->crypto);
        break;
    case CP_HOST:
        if (p->subject != nullptr) put_text(tag, p->subject);
        break;
    case CP_INITSEQ:
        // The test fills ak and succeeds only if the received value holds autokey data. The
        // sequence number, key ID and timestamp are written together, so asking for initkey or
        // timestamp alone gives nothing.
        if (autokey_data ak{}; autokey_data_of(p->recval, ak)) {
            ctl_putint(tag, ak.seq);
            ctl_puthex(peer_var[CP_INITKEY].text, ak.key_id);
            ctl_putfs(peer_var[CP_INITTSP].text, p->recval.tstamp);
        }
        break;
    case CP_SIGNATURE:
        // Tests the upper half alone, since the lower bits can be set while no digest identifier
        // is present.
        if ((p->crypto >> 16) != 0) {
            const char* name = signature_name(p->crypto >> 16);
            if (name != nullptr) put_text(tag, name);
        }
        break;
    case CP_IDENT:
        if (p->ident != nullptr) put_text(tag, p->ident);
        break;
    default: // valid, initkey, timestamp: nothing by themselves
        break;
    }
}

// The handler passes mustput as true for a variable the client named, and false for default lists
// and trap messages. It decides whether a value the clock has not set is shown anyway or left out.
void ctl_putclock(int id, const clock_stat* pcs, bool mustput) {
    if (id < 1 || id > CC_MAXCODE) return;
    const char* tag = clock_var[id].text;
    const bool has_desc = pcs->description != nullptr && *pcs->description != '\0';
    switch (id) {
    case CC_TYPE:
        if (mustput || !has_desc) ctl_putuint(tag, pcs->type);
        break;
    case CC_TIMECODE:
        // The timecode's length is lencode, not the position of a NUL. A clock without a timecode
        // still shows the variable, with an empty text.
        ctl_putstr(tag, pcs->lastcode != nullptr ? pcs->lastcode : "",
                   pcs->lastcode != nullptr ? pcs->lencode : 0);
        break;
    case CC_POLL:
        ctl_putuint(tag, pcs->polls);
        break;
    case CC_NOREPLY:
        ctl_putuint(tag, pcs->noreply);
        break;
    case CC_BADFORMAT:
        ctl_putuint(tag, pcs->badformat);
        break;
    case CC_BADDATA:
        ctl_putuint(tag, pcs->baddata);
        break;
    case CC_FUDGETIME1:
        if (mustput || (pcs->have_flags & HAVE_TIME1))
            ctl_putdblf(tag, ctl_def_dbl_fmt, ms(pcs->fudgetime1));
        break;
    case CC_FUDGETIME2:
        if (mustput || (pcs->have_flags & HAVE_TIME2))
            ctl_putdblf(tag, ctl_def_dbl_fmt, ms(pcs->fudgetime2));
        break;
    case CC_FUDGEVAL1:
        if (mustput || (pcs->have_flags & HAVE_VAL1)) ctl_putint(tag, pcs->fudgeval1);
        break;
    case CC_FUDGEVAL2:
        if (mustput || (pcs->have_flags & HAVE_VAL2)) {
            // The ID is read in the light of the stratum value beside it: above 1 it is an
            // address, at 0 or 1 a short code.
            if (pcs->fudgeval1 > 1)
                ctl_putadr(tag, pcs->fudgeval2, nullptr);
            else
                ctl_putrefid(tag, pcs->fudgeval2);
        }
        break;
    case CC_FLAGS:
        ctl_putuint(tag, pcs->flags);
        break;
    case CC_DEVICE:
        // Without a description the variable appears empty if it was asked for by name, and not at
        // all otherwise.
        if (has_desc)
            put_text(tag, pcs->description);
        else if (mustput)
            ctl_putunqstr(tag, "", 0);
        break;
    case CC_VARLIST:
        ctl_put_varlist(tag, clock_var, pcs->extra_vars);
        break;
    default:
        break;
    }
}

// ---- handlers ----

void read_status(recvbuf* /*rbufp*/, int /*restrict_mask*/) {
    const ctl_reply& r = ctl_cur();
    peer* p = nullptr;
    // Leaves p null when the request is for the system, which leads on to the list of all
    // associations below.
    if (!ctl_status_of_request(&p)) return;
    if (p != nullptr) {
        // The same acknowledgement as in read_peervars: it restarts event reporting for an
        // association that had reached its limit.
        if (r.res_authokay) p->num_events = 0;
        for (const uint8_t* cp = def_peer_var; *cp != 0; ++cp)
            ctl_putpeer(*cp, p);
        ctl_flushpkt(0);
        return;
    }
    // Pairs of association ID and status, a fragment's worth at a time.
    uint8_t buf[CTL_MAX_DATA_LEN];
    std::size_t n = 0;
    for (peer* p = peer_list; p != nullptr; p = p->next) {
        append_status_pair(buf, n, p->associd, ctlpeerstatus(p));
        // A pair takes four octets, so this equality is only met if CTL_MAX_DATA_LEN is a multiple
        // of 4. With any other size the next pair would be written past the end of buf.
        if (n == sizeof buf) {
            ctl_putdata(reinterpret_cast<const char*>(buf), n, true);
            n = 0;
        }
    }
    // Sends the last, partly filled buffer. With no associations nothing is added, and the flush
    // alone produces the reply.
    if (n != 0) ctl_putdata(reinterpret_cast<const char*>(buf), n, true);
    ctl_flushpkt(0);
}

void read_variables(recvbuf* /*rbufp*/, int /*restrict_mask*/) {
    // Association ID 0 stands for the system itself.
    if (ctl_cur().res_associd != 0)
        read_peervars();
    else
        read_sysvars();
}

void write_variables(recvbuf* /*rbufp*/, int /*restrict_mask*/) {
    ctl_reply& r = ctl_cur();
    // Association variables cannot be written, so the request is refused before any item is read.
    if (r.res_associd != 0) {
        ctl_error(CERR_PERMISSION);
        return;
    }
    r.res_status = ctlsysstatus();
    char* valuep = nullptr;
    // Items take effect one at a time as they are read. An error at the third item leaves the
    // first two set, unlike the read handlers, which check all names first.
    for (;;) {
        bool ext = false;
        const ctl_var* v = ctl_getitem(sys_var, &valuep);
        if (v == nullptr) break;
        if (v->flags & CTL_VAR_EOV) {
            v = ctl_getitem(ext_sys_var, &valuep);
            if (v == nullptr) break;
            if (v->flags & CTL_VAR_EOV) {
                ctl_error(CERR_UNKNOWNVAR);
                return;
            }
            ext = true;
        }
        // Permission is tested before the value, so a bad value for a read-only variable is
        // answered with the permission error.
        if (!(v->flags & CTL_VAR_WRITE)) {
            ctl_error(CERR_PERMISSION);
            return;
        }
        if (!ext) {
            // Only leap is writable, and a write of it changes nothing:
            // a value that passes every check is answered with code 0.
            long val = 0;
            // "leap=" and "leap=x" fail here with the format error, while "leap=4" passes and
            // fails the range test below, since leap takes 0 to 3.
            if (*valuep == '\0' || !atoint(valuep, &val)) {
                ctl_error(CERR_BADFMT);
                return;
            }
            if (val < 0 || val > 3) {
                ctl_error(CERR_BADVALUE);
                return;
            }
            // The return ends the whole request, so items after leap are not read.
            ctl_error(CERR_UNSPEC);
            return;
        }
        const std::size_t nlen = name_len(v->text);
        const std::size_t vlen = std::strlen(valuep);
        // Builds "name=value" in a buffer of its own, because set_var frees the row's old text
        // before it copies the new one. For "a=b" the size is 1 + 1 + 1 + 1 = 4 with the closing
        // NUL.
        std::vector<char> text(nlen + 1 + vlen + 1);
        std::memcpy(text.data(), v->text, nlen);
        text[nlen] = '=';
        std::memcpy(text.data() + nlen + 1, valuep, vlen + 1);
        // Handing the row its own flags back keeps it writable, and keeps it in the default reply
        // if it was there.
        set_sys_var(text.data(), text.size(), v->flags);
    }
    ctl_flushpkt(0);
}

void read_clockstatus(recvbuf* /*rbufp*/, int /*restrict_mask*/) {
    ctl_reply& r = ctl_cur();
    peer* p = find_clock_peer(r.res_associd);
    // Needed even after find_clock_peer, which accepts any association when an ID is given.
    if (p == nullptr || !(p->assoc_flags & FLAG_REFCLOCK)) {
        ctl_error(CERR_BADASSOC);
        return;
    }
    clock_stat cs{};
    cs.extra_vars = nullptr;
    // May attach a list of the clock's own variables to cs. This function then owns that list and
    // has to free it on every way out.
    refclock_control(&p->srcadr, nullptr, &cs);
    r.res_status = ctlclkstatus(&cs);
    const std::size_t fixed = CC_MAXCODE + 1;
    // Has to come after refclock_control, since only then is the length of the clock's list known.
    want_list wants(fixed + static_cast<std::size_t>(count_var(cs.extra_vars)));
    if (!read_wanted(clock_var, fixed, cs.extra_vars, wants)) {
        // The error has already been answered by read_wanted; what remains is to release the list.
        free_varlist(cs.extra_vars);
        return;
    }
    if (wants.any()) {
        for (int i = 1; i <= CC_MAXCODE; ++i)
            if (wants.wanted(static_cast<std::size_t>(i))) ctl_putclock(i, &cs, true);
        for (int i = 0; cs.extra_vars != nullptr && !(cs.extra_vars[i].flags & CTL_VAR_EOV); ++i)
            if (wants.wanted(fixed + static_cast<std::size_t>(i))) put_whole(cs.extra_vars[i]);
    } else {
        for (const uint8_t* cp = def_clock_var; *cp != 0; ++cp)
            ctl_putclock(*cp, &cs, false);
        for (int i = 0; cs.extra_vars != nullptr && !(cs.extra_vars[i].flags & CTL_VAR_EOV); ++i)
            if (cs.extra_vars[i].flags & CTL_VAR_DEFAULT) put_whole(cs.extra_vars[i]);
    }
    free_varlist(cs.extra_vars);
    ctl_flushpkt(0);
}

void write_clockstatus(recvbuf* /*rbufp*/, int /*restrict_mask*/) {
    ctl_error(CERR_PERMISSION);
}

// ---- trap messages' variables ----

void ctl_put_trap_vars(peer* p, int err) {
    // The same test, turned round, by which send_trap_message picks the association ID and status
    // of the message. The two must agree, or the header would describe one thing and the variables
    // another.
    if (p == nullptr || !(err & PEER_EVENT)) {
        // Covers codes 1 to 19, from leap to sys_var_list; the counters, kernel and autokey
        // variables beyond them are not sent.
        for (int i = 1; i <= CS_VARLIST; ++i)
            ctl_putsys(i);
        return;
    }
    for (int i = 1; i <= CP_TRAP_LAST; ++i)
        ctl_putpeer(i, p);
    // Only a clock event goes on to the clock's variables. It compares the whole code, so other
    // association events stop here.
    if (err != PEVNT_CLOCK) return;
    clock_stat cs{};
    cs.extra_vars = nullptr;
    refclock_control(&p->srcadr, nullptr, &cs);
    // The message's own status word already carries the association's status, so the clock's
    // status travels as a variable.
    ctl_puthex("refclockstatus", ctlclkstatus(&cs));
    for (int i = 1; i <= CC_MAXCODE; ++i)
        ctl_putclock(i, &cs, false);
    for (int i = 0; cs.extra_vars != nullptr && !(cs.extra_vars[i].flags & CTL_VAR_EOV); ++i)
        if (cs.extra_vars[i].flags & CTL_VAR_DEFAULT) put_whole(cs.extra_vars[i]);
    free_varlist(cs.extra_vars);
}

// ---- run-time lists ----

int count_var(const ctl_var* k) {
    // Counts the rows before the end row, which every list must have. A null list and a list
    // holding only its end row both give 0.
    int c = 0;
    if (k == nullptr) return 0;
    while (!(k[c].flags & CTL_VAR_EOV))
        ++c;
    return c;
}

// Appends a row and returns its zeroed text buffer for the caller to fill. The list may move, so
// pointers to its rows from before the call are no longer valid. A null list is treated as empty,
// and the buffer belongs to the list from here on.
char* add_var(ctl_var** kv, unsigned long size, uint16_t def) {
    const int c = count_var(*kv);
    // Room for the old rows, the new one and the end row: with 3 rows present, 5 are allocated,
    // the new row gets index and code 3, and the end row moves to index 4.
    auto* list =
        static_cast<ctl_var*>(erealloc(*kv, (static_cast<std::size_t>(c) + 2) * sizeof(ctl_var)));
    // A size of 0 still gets one octet, so the text is a valid empty string.
    char* text = static_cast<char*>(emalloc_zero(size > 0 ? size : 1));
    list[c] = ctl_var{static_cast<uint16_t>(c), def, text};
    list[c + 1] = ctl_var{0, CTL_VAR_EOV, nullptr};
    *kv = list;
    return text;
}

void set_var(ctl_var** kv, const char* data, unsigned long size, uint16_t def) {
    // Nothing to store is not an error; the list stays as it is. This also keeps size - 1 below
    // from wrapping round.
    if (data == nullptr || size == 0) return;
    // The copy holds size octets and always ends in NUL.
    auto copy = [&]() {
        char* t = static_cast<char*>(emalloc_zero(size));
        // Copies at most size - 1 octets into zeroed memory, so the last one remains NUL: "a=1"
        // with size 4 is kept whole, with size 3 it becomes "a=".
        std::memcpy(t, data, strnlen(data, size - 1));
        return t;
    };
    for (ctl_var* k = *kv; k != nullptr && !(k->flags & CTL_VAR_EOV); ++k) {
        // A row without a text is taken for the new variable before later rows are compared.
        if (k->text == nullptr) {
            k->text = copy();
            k->flags = def;
            return;
        }
        const char* s = k->text;
        const char* t = data;
        while (*s != '\0' && *s == *t && *s != '=') {
            ++s;
            ++t;
        }
        // The names match only if both texts stop at the same character, "=" or the end. "foo=2"
        // replaces "foo=1", but "foo" and "foo=1" count as different variables, as do "foo" and
        // "foobar".
        if (*s == *t && (*s == '=' || *s == '\0')) {
            // The old text goes before the new one is copied, so data must not point into this
            // row. The row keeps its place and code, and pointers to its earlier text become
            // invalid.
            std::free(const_cast<char*>(k->text));
            k->text = copy();
            k->flags = def;
            return;
        }
    }
    char* td = add_var(kv, size, def);
    // add_var returned zeroed memory of the full size, so this copy too ends in NUL.
    std::memcpy(td, data, strnlen(data, size - 1));
}

void set_sys_var(const char* data, unsigned long size, uint16_t def) {
    set_var(&ext_sys_var, data, size, def);
}

// Returns a pointer into the list itself, valid only until that variable is set again or the list
// is freed. Null means there is no such variable, which differs from the empty string returned for
// one without a value.
const char* get_ext_sys_var(const char* tag) {
    if (ext_sys_var == nullptr) return nullptr;
    const std::size_t c = std::strlen(tag);
    for (const ctl_var* v = ext_sys_var; !(v->flags & CTL_VAR_EOV); ++v) {
        if (v->text == nullptr || std::strncmp(tag, v->text, c) != 0) continue;
        // strncmp only shows that the text begins with the tag, so the next character decides:
        // "foo" finds "foo=1" but passes over "foobar=1".
        if (v->text[c] == '=') return v->text + c + 1;
        if (v->text[c] == '\0') return v->text + c;
    }
    return nullptr;
}

void free_varlist(ctl_var* kv) {
    if (kv == nullptr) return;
    // Frees each text and then the array, so texts must come from the allocator that free serves,
    // as those from add_var and set_var do. The end row has no text of its own to release.
    for (ctl_var* k = kv; !(k->flags & CTL_VAR_EOV); ++k)
        std::free(const_cast<char*>(k->text));
    std::free(kv);
}

void init_control_vars() {
    // Drops the cached kernel reading, so the next query asks the kernel again even within the
    // same second.
    kernel = kernel_reading{};
    free_varlist(ext_sys_var);
    // Without this the next set_sys_var would walk the freed list; null makes it start a new one.
    // It also lets this function be called repeatedly.
    ext_sys_var = nullptr;
}

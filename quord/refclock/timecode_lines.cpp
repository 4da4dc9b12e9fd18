// Time-code lines stamped at the line end before them.
#include "refclock/timecode_lines.h"

#include "quor/globals.h"
#include "quor/msyslog.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_lines.h"

bool take_timecode_line(const recvbuf* rb, refclock_state* pp, line_ends& ends) {
    lfp received{};
    const int n = refclock_gtlin(rb, pp->a_lastcode, &received);
    if (n == 0) {
        // A line end alone: the first of a pair is the carriage return.
        if (ends.line_toggle == 0) {
            ends.line_toggle = 1;
            ends.last_stamp = received;
        } else {
            ends.line_toggle = 0;
        }
        return false;
    }
    pp->lencode = n;
    pp->last_rec = ends.last_stamp;
    ends.last_stamp = received;
    ends.line_toggle = 1;
    return true;
}

bool take_traced_timecode(const recvbuf* rb, refclock_state* pp, line_ends& ends, const char* who) {
    if (!take_timecode_line(rb, pp, ends)) return false;
    if (debug > 0) mprintf("%s: timecode %d %s\n", who, pp->lencode, pp->a_lastcode);
    return true;
}

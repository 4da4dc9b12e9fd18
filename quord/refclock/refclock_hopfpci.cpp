// Type 39, the hopf 6039 PCI radio board, read at each poll with the
// board's control call. One descriptor serves every unit; it is opened by
// the first unit and closed by the last.
#include "refclock/refclock_hopfpci.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ntp_peer.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/systime.h"
#include "refclock/hopf_sample.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"

namespace {

// Reads the radio board synchronously: each poll fetches a record, decodes it, fills the
// refclock_state and passes the sync state to hopf_deliver, with no receive function involved. All
// units share board_fd, and board_users counts the units holding it, so start and shutdown must
// stay paired. A unit's driver_unit pointer marks it as started; poll and shutdown do nothing
// without it.
constexpr int8_t HOPF_PCI_PRECISION = -10;

int board_fd = -1;
int board_users = 0;

int hopfpci_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    // Only the first user opens the board. A failed open returns before the count rises, so the
    // next start tries again.
    if (board_users == 0) {
        board_fd = hopf_board_iface().open_device(HOPF_DEVICE);
        if (board_fd < 0) {
            msyslog(LOG_ERR, "HOPF_P(%d): open %s: %m", unit, HOPF_DEVICE);
            return 0;
        }
    }
    ++board_users;
    pp->driver_unit = new hopfpci_unit{};
    pp->io.receive = nullptr;
    pp->io.peer = p;
    pp->io.read_size = 0;
    pp->io.fd = -1; // never read by the input handler
    get_systime(&pp->last_rec);
    pp->refid = refclock_refid("hopf");
    p->precision = HOPF_PCI_PRECISION;
    pp->description = "hopf Elektronik PCI radio board";
    return 1;
}

void hopfpci_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    // A second shutdown of the same unit stops here, so one unit cannot lower the shared count
    // twice and close the board under the others.
    if (pp->driver_unit == nullptr) return;
    delete static_cast<hopfpci_unit*>(pp->driver_unit);
    pp->driver_unit = nullptr;
    if (board_users > 0 && --board_users == 0) {
        hopf_board_iface().close_device(board_fd);
        board_fd = -1;
    }
}

void hopfpci_poll(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->driver_unit == nullptr) return;
    hopf_time_record rec{};
    // Counted before the read, so polls that fail or decode to nothing are included.
    ++pp->polls;
    if (hopf_board_iface().get_utc(board_fd, &rec) < 0) {
        msyslog(LOG_ERR, "HOPF_P(%d): HOPF_CLOCK_GET_UTC: %m", unit);
        return;
    }
    // Nothing is copied into the clock state until the whole record has passed, so a bad one
    // leaves the previous time in place.
    const auto t = hopf_pci_decode(rec);
    if (!t) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    pp->day = t->day;
    pp->hour = t->hour;
    pp->minute = t->minute;
    pp->second = t->second;
    // At most 999 * 1000000 = 999000000, which fits in 32 bits.
    pp->nsec = static_cast<int32_t>(t->millisecond * 1000000);
    pp->leap = (rec.status & HOPF_PCI_LEAP) ? LEAP_ADD_SEC : LEAP_NONE;
    std::snprintf(pp->a_lastcode, sizeof pp->a_lastcode,
                  "ST: %02X T: %02d:%02d:%02d.%03ld D: %02d.%02d.%04d",
                  static_cast<unsigned>(rec.status), rec.hour, rec.minute, rec.second,
                  t->millisecond, rec.mday, rec.month, rec.year);
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));
    get_systime(&pp->last_rec);
    // The sync bits and the leap bit are independent: status 0x60 gives 0x40, quartz, with a leap
    // second announced, while 0x80 and 0xC0 both count as radio.
    const int sync = rec.status & HOPF_PCI_SYNC_MASK;
    hopf_deliver(p, sync == 0                 ? hopf_sync::not_set
                    : sync == HOPF_PCI_QUARTZ ? hopf_sync::quartz
                                              : hopf_sync::radio);
}

} // namespace

std::optional<hopf_pci_time> hopf_pci_decode(const hopf_time_record& r) {
    // The calendar is asked only for real dates.
    if (r.month < 1 || r.month > 12 || r.mday < 1 || r.mday > 31) return std::nullopt;
    if (r.year < 1900 || r.year > 9999) return std::nullopt;
    // Second 60 is let through for a leap second.
    if (r.hour < 0 || r.hour > 23 || r.minute < 0 || r.minute > 59 || r.second < 0 ||
        r.second > 60 || r.millisecond < 0 || r.millisecond > 999)
        return std::nullopt;
    return hopf_pci_time{ymd2yd(r.year, r.month, r.mday), r.hour, r.minute, r.second,
                         r.millisecond};
}

int hopf_pci_fd() {
    return board_fd;
}
int hopf_pci_users() {
    return board_users;
}

// The start, shutdown and poll functions are local to this source, so the daemon reaches them
// through this table.
const refclock_driver refclock_hopfpci{hopfpci_start, hopfpci_shutdown, hopfpci_poll, nullptr,
                                       nullptr,       nullptr,          nullptr};

// Calendar routines fed with arbitrary fields, as reference clocks and peer
// certificates may deliver them: nothing may abort or overflow, and what
// converts one way must convert back.
#include "quor/ntp_calendar.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quor/globals.h"

namespace {

// Input bytes become typed values through the reader, and these drive the calendar conversions in
// one fixed order, so a given byte always lands in the same argument. Results without an inverse
// are discarded, since running the call is the test; those with one are converted back, and a
// mismatch aborts. The library's current time is pinned first, so a crashing input replays the
// same way on another day.
class reader {
  public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    template <typename T> T take() {
        T v{};
        // A short remainder fills the first bytes of the value and leaves the others zero; once
        // the input is used up, every further take yields zero, so no input is too short.
        const std::size_t n = size_ < sizeof v ? size_ : sizeof v;
        std::memcpy(&v, data_, n);
        data_ += n;
        size_ -= n;
        return v;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

std::time_t fixed_now(std::time_t* tp) {
    if (tp != nullptr) {
        *tp = 1798761600;
    }
    return 1798761600;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ntpcal_set_timefunc(&fixed_now);
    reader in(data, size);

    ntpcal_date d{};
    d.year = in.take<std::uint16_t>();
    d.yearday = in.take<std::uint16_t>();
    d.month = in.take<std::uint8_t>();
    d.monthday = in.take<std::uint8_t>();
    d.hour = in.take<std::uint8_t>();
    d.minute = in.take<std::uint8_t>();
    d.second = in.take<std::uint8_t>();
    if (const auto ntp = caltontp(&d)) {
        ntpcal_date back{};
        caljulian(*ntp, &back);
        // Compared as timestamps, not field by field, because the input's yearday may disagree
        // with its month and monthday.
        check(caltontp(&back) == ntp);
    }

    const auto i32 = [&in] { return in.take<std::int32_t>(); };
    // Separate declarators are initialised left to right, which fixes the byte order; as arguments
    // of one call the takes could run in any order.
    const std::int32_t a = i32(), b = i32(), c = i32(), e = i32(), f = i32();
    const auto rec = in.take<std::uint32_t>();
    auto yearstart = in.take<std::uint32_t>();
    std::uint32_t ts = 0;
    (void)clocktime(a, b, c, e, f, rec, &yearstart, &ts);
    (void)ymd2yd(a, b, c);
    (void)ntpcal_edate_to_eradays(a, b, c);
    (void)ntpcal_edate_to_yeardays(a, b, c);
    (void)ntpcal_etime_to_seconds(a, b, c);
    (void)ntpcal_days_in_years(a);
    (void)ntpcal_days_in_months(a);
    (void)ntpcal_year_to_ystart(a);
    (void)isocal_weeks_in_years(a);
    (void)isocal_split_eraweeks(a);
    (void)ntpcal_periodic_extend(a, b, c);
    (void)ntpcal_weekday_close(a, b % 7);
    (void)ntpcal_weekday_gt(a, b % 7);
    (void)ntpcal_weekday_lt(a, b % 7);
    (void)ntpcal_rd_to_ystart(a);
    (void)ntpcal_rd_to_mstart(a);
    (void)ntpcal_split_yeardays(a, b & 1);

    ntpcal_date rd_date{};
    if (ntpcal_rd_to_date(&rd_date, a) >= 0) {
        check(ntpcal_date_to_rd(&rd_date) == a);
    }
    std::tm tm{};
    (void)ntpcal_rd_to_tm(&tm, a);
    (void)ntpcal_daysec_to_date(&rd_date, b);

    const auto t64 = in.take<std::int64_t>();
    ntpcal_date td{};
    (void)ntpcal_time_to_date(&td, t64);
    const auto pivot = static_cast<std::time_t>(t64);
    const auto stamp = in.take<std::uint32_t>();
    (void)ntpcal_ntp_to_time(stamp, &pivot);
    (void)ntpcal_ntp_to_ntp(stamp, &pivot);
    // The stamp has 32 bits, so the era chosen by the pivot drops out again on the way back.
    if (ntpcal_ntp_to_date(&td, stamp, &pivot) >= 0) {
        check(ntpcal_date_to_ntp(&td) == stamp);
    }
    isocal_date id{};
    if (isocal_ntp_to_date(&id, stamp, &pivot) == 1) {
        check(isocal_date_to_ntp(&id) == stamp);
    }
    const lfp x{stamp, rec};
    (void)lfp_stamp_to_tval(x, &pivot);
    (void)lfp_stamp_to_tspec(x, &pivot);
    return 0;
}

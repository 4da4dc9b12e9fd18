// Characters and gaps straight into the CHU character sink, then the
// minute. The first octet sets the run (refclock_chu_fuzz.h); then pairs
// of octets: a gap in hundredths of a second before the character, and
// the character. A gap octet of 0xFF instead ends the minute (the next
// octet is not read): the minute's processing runs on what was gathered.
// A last minute runs after the input.
#include <cstddef>
#include <cstdint>

#include "quor/globals.h"
#include "refclock_chu_fuzz.h"

namespace {

void end_minute(chu_fuzz::run& r) {
    r.up().second = 59;
    ++current_time;
    chu_second(0, r.p());
    r.check();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    refclock_fuzz::set_up_clock();
    chu_fuzz::run r(data[0], -1);
    current_time = 0;
    lfp at = rckit::ntp_stamp(rckit::FUZZ_START_UNIX);
    for (std::size_t i = 1; i < size;) {
        if (data[i] == 0xFF) {
            end_minute(r);
            ++i;
            continue;
        }
        if (i + 1 >= size) break;
        lfp_add(at, lfp_from_double(data[i] / 100.0));
        chu_decode(r.p(), data[i + 1], at);
        r.check();
        i += 2;
    }
    end_minute(r);
    return 0;
}

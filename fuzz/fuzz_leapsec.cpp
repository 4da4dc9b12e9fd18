// The leap-second file reader fed with arbitrary text, then queried: nothing
// may abort or overflow, a refused file must leave the table in use as it
// was, and a loaded table must hold its transitions newest first.
#include "ntp_leapsec.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor/globals.h"
#include "quor/msyslog.h"

namespace {

struct source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

int next_char(void* arg) {
    auto* s = static_cast<source*>(arg);
    return s->pos < s->size ? s->data[s->pos++] : EOF;
}

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    init_leapsec();
    // A table in use before the load, which a refused file must not touch.
    check(leapsec_add_fix(34, 3439756800U, 3500000000U, nullptr) == 1);
    leap_table before{};
    std::memcpy(&before, leapsec_get_table(0), sizeof before);

    source src{data, size, 0};
    leap_table* pt = leapsec_get_table(1);
    const int ok = leapsec_load(pt, next_char, &src, 0) && leapsec_set_table(pt);
    const leap_table* cur = leapsec_get_table(0);
    if (!ok) {
        check(std::memcmp(cur, &before, sizeof before) == 0);
        return 0;
    }
    check(cur->count <= MAX_HIST);
    for (int i = 1; i < cur->count; ++i)
        check(cur->entries[i].trans_time < cur->entries[i - 1].trans_time);

    const time_t pivot = 1341100800;
    for (int i = 0; i < cur->count; ++i) {
        const auto t = static_cast<std::uint32_t>(cur->entries[i].trans_time);
        for (const std::int64_t d : {-86400LL, -10LL, -1LL, 0LL, 1LL, 2LL}) {
            leap_result qr{};
            const int fired = leapsec_query(&qr, static_cast<std::uint32_t>(t + d), &pivot);
            check(qr.proximity <= LSPROX_ALERT);
            check(fired || qr.warped == 0);
        }
    }
    leap_signature sig{};
    leapsec_getsig(&sig);
    (void)leapsec_daystolive(0, &pivot);
    return 0;
}

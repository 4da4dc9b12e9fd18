// The hopf 6039 PCI driver's poll on a bare clock, the board a double
// that hands out the input's records: each record is one octet (bit 0 the
// control call fails, bit 1 flag1) and nine ints of four octets, little
// endian, in the record's order.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "harness.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_hopfpci.h"
#include "refclock_fuzz.h"

namespace {

class fuzz_board final : public hopf_board {
  public:
    hopf_time_record next{};
    bool fail = false;
    int open_device(const char*) override { return 3; }
    int get_utc(int, hopf_time_record* rec) override {
        if (fail) {
            errno = ENOTTY;
            return -1;
        }
        *rec = next;
        return 0;
    }
    void close_device(int) override {}
};
fuzz_board board;

int32_t get_int(std::span<const uint8_t> d, std::size_t at) {
    return static_cast<int32_t>(uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 |
                                uint32_t{d[at + 2]} << 16 | uint32_t{d[at + 3]} << 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz::set_up();
    set_hopf_board_iface(&board);
    constexpr std::size_t record = 1 + 4 * HOPF_RECORD_INTS;
    rckit::recorders rec;
    rckit::bare_clock c(39);
    hopfpci_unit up{};
    c.state.driver_unit = &up;
    const std::span<const uint8_t> in(data, size);
    for (std::size_t at = 0; at + record <= in.size(); at += record) {
        const auto r = in.subspan(at, record);
        board.fail = (r[0] & 0x01) != 0;
        c.state.fudge_flags = (r[0] & 0x02) ? CLK_FLAG1 : 0;
        int v[HOPF_RECORD_INTS];
        for (int i = 0; i < HOPF_RECORD_INTS; ++i)
            v[i] = get_int(r, 1 + 4 * static_cast<std::size_t>(i));
        board.next = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
        refclock_hopfpci.poll(0, &c.assoc);
        refclock_fuzz::check_lastcode(c.state);
        if (c.state.nsec < 0 || c.state.nsec >= 1000000000) __builtin_trap();
    }
    c.state.driver_unit = nullptr;
    return 0;
}

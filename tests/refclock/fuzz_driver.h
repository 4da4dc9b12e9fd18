// One libFuzzer harness for any driver's receive function: the input is
// cut into the receive buffers a clock device would give, each a length
// octet and that many octets (at most 255), each received a quarter second
// after the one before, and each is handed to the receive function of the
// clock as the input handler would.
//
//     extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//         rckit::bare_clock clk(20);            // the driver's type
//         my_unit u{};                          // what the driver's start makes
//         clk.state.driver_unit = &u;
//         clk.state.io.receive = nmea_receive;
//         return rckit::fuzz_receive(&clk.assoc, {data, size});
//     }
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "quor/fixed_point.h"

struct peer;

namespace rckit {

// 2027-01-15 08:00:00 UTC: the first buffer's receive time.
inline constexpr int64_t FUZZ_START_UNIX = 1800000000;

// Calls each(chunk, receive time) for every chunk of the input; a last
// chunk shorter than its length octet says is cut where the input ends.
void fuzz_chunks(std::span<const uint8_t> input,
                 const std::function<void(std::span<const uint8_t>, lfp)>& each);
// fuzz_chunks into inject(p, ...); always 0, as libFuzzer wants.
int fuzz_receive(peer* p, std::span<const uint8_t> input);

} // namespace rckit

// quorkern: shows the kernel clock discipline's variables (ntp_gettime,
// ntp_adjtime) and sets some of them with one ntp_adjtime call.
#pragma once

#include <sys/timex.h>

namespace quorkern {

// The two kernel calls, as the C library makes them; tests play a kernel.
class kernel_calls {
  public:
    virtual int get_time(struct ntptimeval* ntv) = 0; // ntp_gettime
    virtual int adjust(struct timex* tx) = 0;         // ntp_adjtime

  protected:
    ~kernel_calls() = default;
};

// ntp_gettime of the C library, ntp_adjtime through the clock interface.
kernel_calls& system_kernel_calls();

// Bit-name tables for sprintb: a base octet (16: hexadecimal, 8: octal),
// then per bit its number (1 = lowest) as one octet and its name.
extern const char timex_mode_bits[];
extern const char timex_status_bits[];

// "0x<value> (<names of the set bits, comma-separated>)" in a static
// buffer of 132 octets; "sprintb buffer too small" when it does not fit.
const char* sprintb(unsigned int value, const char* bits);
// Name of a clock state ("OK", "INS", ...), "TIME-#<code>" for others.
const char* timex_state(int code);

// The whole program: exit status 0, 1 on a fatal error, 2 on usage errors.
int quorkernmain(int argc, char** argv, kernel_calls& calls);

} // namespace quorkern

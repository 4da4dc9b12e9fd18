// Reference-clock pseudo-addresses as clock name and unit.
#include <quor/lib_strbuf.h>
#include <quor/status_text.h>
#include <quor/textconv.h>

#include <arpa/inet.h>

// Takes the type and unit from an address's two low octets, so one ending in .20.1 gives
// GPS_NMEA(1) and type 15, which clockname does not find, gives REFCLK(15,unit).
const char* refnumtoa(const sockaddr_u* num) {
    if (num == nullptr || !is_refclock_addr(num)) {
        return socktoa(num);
    }
    uint32_t addr = ntohl(num->sa4.sin_addr.s_addr);
    unsigned long type = (addr >> 8) & 0xff;
    unsigned long unit = addr & 0xff;
    const char* name = clockname(static_cast<int>(type));
    if (name != nullptr) {
        return lib_bufprintf("%s(%lu)", name, unit);
    }
    return lib_bufprintf("REFCLK(%lu,%lu)", type, unit);
}

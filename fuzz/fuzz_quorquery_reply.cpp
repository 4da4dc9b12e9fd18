// The daemon's answers as quorquery reads them. The first octet chooses:
//  0: a sequence of datagrams (each preceded by a 16-bit big-endian
//     length) for the reassembly of one reply, whose result must lie
//     inside the buffer; with bit 0x80 of the first octet at debug level
//     3, where the MAC behind each reply's data is shown;
//  1: a variable text for the item scanner, the cooked and raw printers
//     and every decoder.
// Output goes to /dev/null (the debug texts on standard output too);
// names are not looked up.
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "quor/authkeys.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quorquery.h"
#include "quorquery_fuzz.h"

namespace {

using quorquery_fuzz::null_sink;

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    init_auth();
    authusekey(1, NID_md5, "fuzz");
    authtrust(1, 1);
    quorquery::prog.showhostnames = false;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) __builtin_trap();
}

void reassemble(const std::uint8_t* data, std::size_t size, bool show_macs) {
    static std::uint8_t buffer[quorquery::DATASIZE];
    quorquery::ctl_expect e;
    e.opcode = CTL_OP_READVAR;
    e.associd = 0;
    e.sequence = 1;
    quorquery::xport.info_auth_keyid = 1;
    debug = show_macs ? 3 : 0;
    quorquery::ctl_reassembly r(buffer, e, null_sink());
    std::size_t off = 0;
    while (off + 2 <= size) {
        const std::size_t len = std::size_t(data[off] << 8 | data[off + 1]);
        off += 2;
        const std::size_t n = std::min(len, size - off);
        const int res = r.accept(std::span(data + off, n));
        off += n;
        if (res != quorquery::ctl_reassembly::MORE) {
            if (res == 0 && r.datalen() > sizeof buffer) __builtin_trap();
            break;
        }
    }
    if (r.numfrags() > quorquery::MAXFRAGS) __builtin_trap();
}

void text(const std::uint8_t* data, std::size_t size) {
    const char* t = reinterpret_cast<const char*>(data);
    quorquery::cookedprint(size, t, 0x0618, TYPE_PEER, false, null_sink());
    quorquery::rawprint(size, t, 0x0618, false, null_sink());
    std::size_t len = size;
    const char* p = t;
    char* name = nullptr;
    char* value = nullptr;
    while (quorquery::nextvar(&len, &p, &name, &value)) {
        if (std::strlen(name) >= quorquery::MAXVARLEN) __builtin_trap();
        if (value == nullptr) continue;
        if (std::strlen(value) >= quorquery::MAXVALLEN) __builtin_trap();
        lfp l{};
        long iv = 0;
        unsigned long uv = 0;
        int narr = 0;
        lfp arr[quorquery::NTP_SHIFT];
        (void)quorquery::decodets(value, &l);
        (void)quorquery::rtdatetolfp(value, &l);
        (void)quorquery::decodetime(value, &l);
        (void)quorquery::decodeint(value, &iv);
        (void)quorquery::decodeuint(value, &uv);
        if (quorquery::decodearr(value, &narr, arr, quorquery::NTP_SHIFT) &&
            narr > quorquery::NTP_SHIFT)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setup();
    if (size == 0) return 0;
    if ((data[0] & 0x7f) == 0)
        reassemble(data + 1, size - 1, (data[0] & 0x80) != 0);
    else
        text(data + 1, size - 1);
    return 0;
}

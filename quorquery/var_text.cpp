// The daemon's "name=value" text: the item scanner, raw and cooked
// printing, line filling to 72 columns and the visible form of
// unprintable characters. Reply text is only ever printed as data, never
// used as a format.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "quor/lib_strbuf.h"
#include "quor/status_text.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

// The counts are shared by startoutput, output and endoutput over one reply, while rawmode selects
// the printer in printvars.
output_state outstate;

namespace {

constexpr std::size_t LINE_WIDTH = 72; // items are joined on a line up to this column

// Format hints of the variables printed in readable form.
enum var_fmt : int { PADDING = 0, HA, NA, LP, RF, AR, FX, TS, OC };

struct var_format {
    const char* varname;
    var_fmt fmt;
};

// Names are matched exactly. A variable that is not in this table is printed as received, made
// visible by atoascii.
constexpr var_format cookedvars[] = {
    {"leap", LP},      {"reach", OC},      {"refid", RF},    {"reftime", TS},
    {"clock", TS},     {"org", TS},        {"rec", TS},      {"xmt", TS},
    {"flash", FX},     {"srcadr", HA},     {"peeradr", HA},  {"dstadr", NA},
    {"filtdelay", AR}, {"filtoffset", AR}, {"filtdisp", AR}, {"filterror", AR},
};
static_assert(sizeof cookedvars / sizeof cookedvars[0] == 16);

// The position in the table is the bit number, from pkt_dup at bit 0 to peer_unreach at bit 12, so
// entries must not be reordered.
constexpr const char* tstflagnames[] = {
    "pkt_dup",     "pkt_bogus",  "pkt_unsync",   "pkt_denied", "pkt_auth",
    "pkt_stratum", "pkt_header", "pkt_autokey",  "pkt_crypto", "peer_stratum",
    "peer_dist",   "peer_loop",  "peer_unreach",
};

// Six result buffers used in turn by tstflags.
constexpr std::size_t CIRC_BUFS = 6;
// Includes the NUL; tstflags cuts a longer list of names to fit.
constexpr std::size_t CIRC_LEN = 80;
char circ_buf[CIRC_BUFS][CIRC_LEN];
std::size_t nextcb_idx = 0;

// A buffer is handed out again on the sixth call after this one, so a caller may hold a few
// results at once but must not store them.
char* nextcb() {
    char* b = circ_buf[nextcb_idx];
    nextcb_idx = (nextcb_idx + 1) % CIRC_BUFS;
    return b;
}

var_fmt varfmt(const char* varname) {
    for (const var_format& v : cookedvars)
        if (std::strcmp(v.varname, varname) == 0) return v.fmt;
    return PADDING;
}

// isspace of the C locale, without a call per character: the scanner
// meets every character of every answer.
constexpr bool is_space(char c) {
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The visible form of one character, at most 4 characters and a NUL.
void visible(unsigned char c, char out[5]) {
    std::size_t n = 0;
    // A set top bit becomes "M-" and the other seven bits are shown as usual, so 0x81 gives
    // "M-^A", the longest form.
    if (c & 0x80) {
        out[n++] = 'M';
        out[n++] = '-';
        c &= 0x7f;
    }
    if (c < 0x20) {
        out[n++] = '^';
        // Adding 64 turns a control code into its letter: 1 becomes "A" and 0 becomes "@".
        out[n++] = char(c + 64);
    } else if (c == 0x7f) {
        out[n++] = '^';
        out[n++] = '?';
    } else {
        out[n++] = char(c);
    }
    out[n] = '\0';
}

} // namespace

// Takes one item off the front of the text and moves *datap and *datalen past it. Returns 0 at the
// end and for a malformed item, without moving them, so callers must stop at 0 and not try again.
int nextvar(std::size_t* datalen, const char** datap, char** vname, char** vvalue) {
    // The results point into these two buffers and are overwritten by the next call.
    static char name[MAXVARLEN];
    static char value[MAXVALLEN];

    const char* cp = *datap;
    const char* const cpend = cp + *datalen;

    // Also skips the line end left by the previous item, and makes empty items between commas
    // disappear.
    while (cp < cpend && (*cp == ',' || is_space(*cp)))
        ++cp;
    if (cp >= cpend) return 0;

    // The name runs to a comma, "=", CR or LF; one over 255 characters
    // makes the item malformed.
    const char* np = cp;
    while (cp < cpend && *cp != ',' && *cp != '=' && *cp != '\r' && *cp != '\n')
        ++cp;
    std::size_t len = std::size_t(cp - np);
    if (len > MAXVARLEN - 1) return 0;
    std::memcpy(name, np, len);
    while (len > 0 && is_space(name[len - 1]))
        --len;
    name[len] = '\0';
    *vname = name;

    // Without "=" the value is null, which callers can tell from the empty value of "a=".
    if (cp >= cpend || *cp == ',' || *cp == '\r' || *cp == '\n') {
        if (cp < cpend) ++cp;
        *datap = cp;
        *datalen = std::size_t(cpend - cp);
        *vvalue = nullptr;
        return 1;
    }

    ++cp; // the "="
    // A line end is not skipped here, so "a=" followed by CR LF yields an empty value instead of
    // running into the next line.
    while (cp < cpend && is_space(*cp) && *cp != '\r' && *cp != '\n')
        ++cp;
    np = cp;
    if (cp < cpend && *cp == '"') {
        ++cp;
        // Commas and line ends inside the quotes belong to the value; a missing closing quote
        // makes it run to the end of the text.
        while (cp < cpend && *cp != '"')
            ++cp;
        if (cp < cpend) ++cp; // the closing quote belongs to the value
    } else {
        // A lone line feed does not end a value.
        while (cp < cpend && *cp != ',' && *cp != '\r')
            ++cp;
    }
    len = std::size_t(cp - np);
    if (len >= MAXVALLEN) return 0;
    // The unquoted scan can stop only at a comma, a CR or the end, so this catches text that
    // follows a closing quote directly.
    if (cp < cpend && *cp != ',' && *cp != '\r') return 0;
    std::memcpy(value, np, len);
    while (len > 0 && is_space(value[len - 1]))
        --len;
    value[len] = '\0';
    *vvalue = value;

    // Only a comma is consumed. A carriage return stays for the skipping at the start of the next
    // call.
    if (cp < cpend && *cp == ',') ++cp;
    *datap = cp;
    *datalen = std::size_t(cpend - cp);
    return 1;
}

// Stops at a NUL or after in_octets characters, whichever comes first. A null input gives an empty
// string, and the output is terminated whenever it has room for at least one character.
void atoascii(const char* in, std::size_t in_octets, char* out, std::size_t out_octets) {
    if (out == nullptr || out_octets == 0) return;
    std::size_t o = 0;
    if (in != nullptr) {
        for (std::size_t i = 0; i < in_octets && in[i] != '\0'; ++i) {
            char piece[5];
            visible(static_cast<unsigned char>(in[i]), piece);
            // One place is kept for the NUL. When space runs out, the cut can fall inside the
            // visible form of a character.
            for (const char* p = piece; *p != '\0' && o + 1 < out_octets; ++p)
                out[o++] = *p;
            if (o + 1 >= out_octets) break;
        }
    }
    out[o] = '\0';
}

// Goes by length and not by a NUL, so a zero byte is printed as "^@". Line feeds are made visible
// too, as "^J"; callers that want them kept must print them themselves.
void makeascii(std::size_t length, const char* data, FILE* fp) {
    for (std::size_t i = 0; i < length; ++i) {
        char piece[5];
        visible(static_cast<unsigned char>(data[i]), piece);
        std::fputs(piece, fp);
    }
}

void asciize(std::size_t length, const char* data, FILE* fp) {
    makeascii(length, data, fp);
    std::putc('\n', fp);
}

void rawprint(std::size_t datalen, const char* data, int status, bool quiet, FILE* fp) {
    if (!quiet) std::fprintf(fp, "status=0x%04x,\n", status);
    const char* cp = data;
    const char* const cpend = data + datalen;
    // Starting as if after a line end keeps an empty reply from producing a blank line.
    char last = '\n';
    for (; cp < cpend; ++cp) {
        const unsigned char c = static_cast<unsigned char>(*cp);
        // Only the CR of a CR LF pair is dropped; a lone one is printed. The line feed that
        // follows then sets last.
        if (c == '\r' && cp + 1 < cpend && cp[1] == '\n') continue;
        if (is_space(char(c)) || std::isprint(c))
            std::putc(c, fp);
        else
            makeascii(1, cp, fp);
        last = char(c);
    }
    // The text normally ends with its own line end; a cut one gets one.
    if (last != '\n') std::putc('\n', fp);
}

// Must run before the first item of a reply, or output would begin with a separator and count the
// columns of the previous one.
void startoutput() {
    outstate.out_chars = 0;
    outstate.out_linecount = 0;
}

void output(FILE* fp, const char* name, const char* value) {
    const std::size_t len = std::strlen(name) + 1 + std::strlen(value);
    if (outstate.out_chars != 0) {
        // out_chars grows over the whole reply and tells the first item from later ones, while
        // out_linecount starts again on each line.
        outstate.out_chars += 2;
        // The 2 stands for the comma and blank. At column 40 an item of 30 makes 72 and stays on
        // the line; one of 31 moves to the next. An item wider than a line is printed whole.
        if (outstate.out_linecount + len + 2 > LINE_WIDTH) {
            std::fputs(",\n", fp);
            outstate.out_linecount = 0;
        } else {
            std::fputs(", ", fp);
            outstate.out_linecount += 2;
        }
    }
    std::fputs(name, fp);
    std::putc('=', fp);
    std::fputs(value, fp);
    outstate.out_chars += len;
    outstate.out_linecount += len;
}

// The line is closed only if something was printed, so a reply without items adds no blank line.
void endoutput(FILE* fp) {
    if (outstate.out_chars != 0) std::putc('\n', fp);
}

void outputarr(FILE* fp, const char* name, int narr, const lfp* lfparr) {
    // 11 columns of name, then up to 8 values of 7 columns and a blank.
    char buf[11 + NTP_SHIFT * 8 + 1];
    std::size_t b = 0;
    // output puts "=" right after the name, so the padding goes at the front of the value:
    // "filtdelay" has 9 characters and gets 2 blanks. Arrays under each other then line up.
    for (std::size_t i = std::strlen(name); i < 11; ++i)
        buf[b++] = ' ';
    for (int i = 0; i < narr && i < NTP_SHIFT; ++i) {
        if (i != 0) buf[b++] = ' ';
        const char* cp = mfptoms(lfparr[i].seconds, lfparr[i].fraction, 2);
        // Cutting to 7 characters keeps the columns even and is what bounds the writes into buf;
        // shorter numbers are right-aligned.
        std::size_t len = std::min<std::size_t>(std::strlen(cp), 7);
        for (std::size_t pad = len; pad < 7; ++pad)
            buf[b++] = ' ';
        std::memcpy(buf + b, cp, len);
        b += len;
    }
    buf[b] = '\0';
    output(fp, name, buf);
}

const char* tstflags(unsigned long val) {
    char* buf = nextcb();
    int n = std::snprintf(buf, CIRC_LEN, "%02lx", val);
    // snprintf returns the length it wanted to write, so it is limited to what the buffer can hold
    // before it serves as an index.
    std::size_t len = std::size_t(n) < CIRC_LEN ? std::size_t(n) : CIRC_LEN - 1;
    const auto append = [&](const char* s) {
        while (*s != '\0' && len < CIRC_LEN - 1)
            buf[len++] = *s++;
        buf[len] = '\0';
    };
    if (val == 0) {
        append(" ok");
        return buf;
    }
    // The first name follows a blank and the others a comma: 0x11 has bits 0 and 4 set and gives
    // "11 pkt_dup, pkt_auth". Bits beyond the table show only in the hexadecimal number.
    const char* sep = " ";
    for (std::size_t i = 0; i < sizeof tstflagnames / sizeof tstflagnames[0]; ++i) {
        if (val & (1UL << i)) {
            append(sep);
            append(tstflagnames[i]);
            sep = ", ";
        }
    }
    return buf;
}

// Takes the reply apart with nextvar and prints each item through output, in readable form where
// the name has a format and the value decodes. A value that fails to decode is still shown, so no
// scanned item is lost.
void cookedprint(std::size_t datalen, const char* data, int status, int sttype, bool quiet,
                 FILE* fp) {
    if (!quiet) std::fprintf(fp, "status=%04x %s,\n", status, statustoa(sttype, status));

    startoutput();
    char* name = nullptr;
    char* value = nullptr;
    while (nextvar(&datalen, &data, &name, &value)) {
        const var_fmt fmt = varfmt(name);
        // Stays 0 when the item has been printed in the switch. "*" asks for the text as received,
        // and "?" asks for the same with a question mark added because the value could not be
        // decoded.
        char output_raw = 0;
        sockaddr_u hval{};
        lfp lval{};
        unsigned long uval = 0;
        if (fmt == PADDING) {
            output_raw = '*';
        } else if (value == nullptr) {
            output_raw = '?';
        } else {
            switch (fmt) {
            case TS:
                if (decodets(value, &lval))
                    output(fp, name, prettydate(&lval));
                else
                    output_raw = '?';
                break;
            case HA:
            case NA:
                // HA prints the result of nntohost and NA that of socktoa; decoding is the same
                // for both.
                if (!decode_addr(value, &hval))
                    output_raw = '?';
                else
                    output(fp, name, fmt == HA ? nntohost(&hval) : socktoa(&hval));
                break;
            case RF:
                // The value may be an address or a short identifier. Text that is no address
                // passes as it is up to 4 characters.
                if (decode_addr(value, &hval))
                    output(fp, name, is_refclock_addr(&hval) ? refnumtoa(&hval) : socktoa(&hval));
                else if (std::strlen(value) <= 4)
                    output(fp, name, value);
                else
                    output_raw = '?';
                break;
            case LP:
                // The value has two bits and is shown in binary: 1 gives "01" and 3 gives "11".
                // Anything above 3 counts as undecodable.
                if (!decodeuint(value, &uval) || uval > 3) {
                    output_raw = '?';
                } else {
                    const char b[3] = {char('0' + ((uval >> 1) & 1)), char('0' + (uval & 1)), '\0'};
                    output(fp, name, b);
                }
                break;
            case OC:
                if (!decodeuint(value, &uval)) {
                    output_raw = '?';
                } else {
                    char b[24];
                    // Shown in octal with at least three digits, so 255 becomes "377" and 1
                    // becomes "001".
                    std::snprintf(b, sizeof b, "%03lo", uval);
                    output(fp, name, b);
                }
                break;
            case AR: {
                int narr = 0;
                lfp arr[NTP_SHIFT];
                if (decodearr(value, &narr, arr, NTP_SHIFT))
                    outputarr(fp, name, narr, arr);
                else
                    output_raw = '?';
                break;
            }
            case FX:
                if (decodeuint(value, &uval))
                    output(fp, name, tstflags(uval));
                else
                    output_raw = '?';
                break;
            // Not reached, as PADDING is handled before the switch; it completes the list of
            // enumerators.
            case PADDING:
                break;
            }
        }
        if (output_raw != 0) {
            static char bn[2 * MAXVARLEN];
            static char bv[2 * MAXVALLEN + 2];
            atoascii(name, MAXVARLEN, bn, sizeof bn);
            // A null value gives an empty string, so a bare name prints as "name=". One byte less
            // than the buffer is offered, which leaves room for the question mark added below.
            atoascii(value, MAXVALLEN, bv, sizeof bv - 1);
            if (output_raw != '*') {
                const std::size_t len = std::strlen(bv);
                bv[len] = output_raw;
                bv[len + 1] = '\0';
            }
            output(fp, bn, bv);
        }
    }
    // Also runs when nextvar stopped at a malformed item, so the line of items printed up to there
    // is still ended.
    endoutput(fp);
}

void printvars(std::size_t length, const char* data, int status, int sttype, bool quiet, FILE* fp) {
    if (outstate.rawmode)
        rawprint(length, data, status, quiet, fp);
    else
        cookedprint(length, data, status, sttype, quiet, fp);
}

} // namespace quorquery

// The receiver's message kinds with their lengths, and the builders of
// the messages the tests and the simulator send.
#include "oncore_build.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace rckit::oncore {

namespace {

// Builds the binary messages of a positioning receiver. A builder picks an id, mostly by channel
// count, gets a zeroed payload from blank(), writes its fields by message octet, and gives the
// result to message(), which fits the payload to the kind's length and has command() frame it. A
// length counts the whole message, seven octets of which are not payload: "@@", the two id
// letters, the checksum, and the carriage return and line feed.
struct kind {
    const char* id;
    std::size_t length;
};
// As the receiver sends them.
constexpr kind kinds[] = {
    {"Ea", 76}, {"Ba", 68},  {"Ha", 154}, {"Bn", 59}, {"En", 69}, {"Hn", 78}, {"Ab", 10},
    {"Ac", 11}, {"Ad", 11},  {"Ae", 11},  {"Af", 15}, {"Ag", 8},  {"As", 20}, {"At", 8},
    {"Au", 12}, {"Av", 8},   {"Aw", 8},   {"Ay", 11}, {"Az", 11}, {"AB", 8},  {"Bb", 92},
    {"Bd", 23}, {"Bj", 8},   {"Bl", 41},  {"Ca", 9},  {"Cb", 33}, {"Cf", 7},  {"Cg", 8},
    {"Ch", 9},  {"Cj", 294}, {"Ek", 71},  {"Fa", 9},  {"Ga", 20}, {"Gb", 17}, {"Gc", 8},
    {"Gd", 8},  {"Ge", 8},   {"Gj", 21},  {"Ia", 10}, {"Sz", 8},
};

// A write past the end is dropped silently, so a field set beyond a kind's payload vanishes
// instead of growing the message.
void put(std::string& s, std::size_t at, uint8_t v) {
    if (at < s.size()) s[at] = static_cast<char>(v);
}
// High octet first: 1997 is stored as 0x07 0xcd. Here at is a payload index, not a message octet,
// hence the "- 4" at the callers.
void put16(std::string& s, std::size_t at, unsigned v) {
    put(s, at, static_cast<uint8_t>(v >> 8));
    put(s, at + 1, static_cast<uint8_t>(v));
}
// Signed values are cast to uint32_t by the callers, so negative ones go out in two's complement.
void put32(std::string& s, std::size_t at, uint32_t v) {
    put16(s, at, v >> 16);
    put16(s, at + 2, v & 0xffff);
}

// The payload of a message kind, zeros, to be filled at message octets.
std::string blank(std::string_view id) {
    // An unknown id has length 0 and yields an empty payload, on which each put does nothing.
    const std::size_t n = message_length(id);
    return std::string(n > 7 ? n - 7 : 0, '\0');
}
// Octet i of the message is payload octet i - 4.
void set(std::string& payload, std::size_t i, uint8_t v) {
    // The four octets before the payload are "@@" and the id.
    put(payload, i - 4, v);
}

} // namespace

utc utc_of(int64_t unix_seconds) {
    const auto t = static_cast<time_t>(unix_seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    // tm counts years from 1900 and months from 0; utc holds the calendar year and months from 1.
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::size_t message_length(std::string_view id) {
    for (const kind& k : kinds)
        if (id == k.id) return k.length;
    return 0;
}

// The exclusive or of the octets, id included but without the leading "@@": "Gj" alone gives 0x47
// ^ 0x6a = 0x2d.
uint8_t checksum(std::string_view body) {
    uint8_t sum = 0;
    for (char c : body)
        sum ^= static_cast<uint8_t>(c);
    return sum;
}

std::string command(std::string_view body) {
    std::string s = "@@";
    s += body;
    s += static_cast<char>(checksum(body));
    s += "\r\n";
    return s;
}

std::string message(std::string_view id, std::string_view payload) {
    std::string body(id);
    const std::size_t n = message_length(id);
    std::string p(payload);
    // Short payloads are filled with zeros and long ones cut: "Ba" with length 68 carries 61
    // octets. An id not in the table keeps its payload as given.
    if (n >= 7) p.resize(n - 7, '\0');
    body += p;
    return command(body);
}

std::string identification(std::string_view model, int version, int revision) {
    // Message octets 4 on: lines of text at the places the driver reads.
    std::string text(294 - 7, ' ');
    // Takes message octets like set() and cuts text that would run past the payload.
    auto at = [&](std::size_t octet, std::string_view s) {
        for (std::size_t i = 0; i < s.size() && octet - 4 + i < text.size(); ++i)
            text[octet - 4 + i] = s[i];
    };
    at(4, "COPYRIGHT 1991-1997 MOTOROLA INC.\r\n");
    char v[16];
    std::snprintf(v, sizeof v, "%d", version);
    at(75, "SFTW P/N # ");
    // The label before it covers octets 75 to 85, so the version overwrites the label's tail and
    // has to be written after it.
    at(83, v);
    std::snprintf(v, sizeof v, "%d", revision);
    at(100, "REVISION ");
    at(111, v);
    at(120, "\r\n");
    at(150, "MODEL #  ");
    at(160, model);
    // Written after the model, so this line end cuts a model name longer than 40 characters.
    at(200, "\r\n");
    return message("Cj", text);
}

std::string position(const posn& p) {
    // A channel count other than 6 or 12 falls to the "Ea" form.
    const char* id = p.channels == 6 ? "Ba" : p.channels == 12 ? "Ha" : "Ea";
    std::string s = blank(id);
    set(s, 4, static_cast<uint8_t>(p.when.month));
    set(s, 5, static_cast<uint8_t>(p.when.day));
    put16(s, 6 - 4, static_cast<unsigned>(p.when.year));
    set(s, 8, static_cast<uint8_t>(p.when.hour));
    set(s, 9, static_cast<uint8_t>(p.when.minute));
    set(s, 10, static_cast<uint8_t>(p.when.second));
    // The 12-channel form has its own layout. It carries the height twice and puts the antenna
    // state in bits 1 and 2 of octet 130, where the shorter forms use the top two bits of octet
    // 37: state 3 becomes 0x06 here and 0xc0 there.
    if (p.channels == 12) {
        put32(s, 15 - 4, static_cast<uint32_t>(p.lat));
        put32(s, 19 - 4, static_cast<uint32_t>(p.lon));
        put32(s, 23 - 4, static_cast<uint32_t>(p.height));
        put32(s, 39 - 4, static_cast<uint32_t>(p.height));
        put16(s, 53 - 4, static_cast<unsigned>(p.dop));
        set(s, 55, static_cast<uint8_t>(p.visible));
        set(s, 56, static_cast<uint8_t>(p.tracked));
        set(s, 129, p.status_hi);
        set(s, 130, static_cast<uint8_t>(p.status_lo | (p.antenna & 3) << 1));
        set(s, 141, p.utc_flags);
    } else {
        // "Ba" and "Ea" share these offsets; only the status octet moves, being the last of the
        // payload in each: 64 of 68 octets, 72 of 76.
        put32(s, 15 - 4, static_cast<uint32_t>(p.lat));
        put32(s, 19 - 4, static_cast<uint32_t>(p.lon));
        put32(s, 23 - 4, static_cast<uint32_t>(p.height));
        put16(s, 35 - 4, static_cast<unsigned>(p.dop));
        set(s, 37, static_cast<uint8_t>(p.antenna << 6));
        set(s, 38, static_cast<uint8_t>(p.visible));
        set(s, 39, static_cast<uint8_t>(p.tracked));
        set(s, p.channels == 6 ? 64 : 72, p.status);
    }
    return message(id, s);
}

// The fields keep their order in all three forms but sit nine to eleven octets earlier in "Hn". A
// negative sawtooth is stored in two's complement, -5 as 0xfb.
std::string traim(int channels, bool reject, int8_t sawtooth, uint16_t sigma) {
    const char* id = channels == 6 ? "Bn" : channels == 12 ? "Hn" : "En";
    std::string s = blank(id);
    if (channels == 12) {
        set(s, 6, reject ? 1 : 0);
        put16(s, 12 - 4, sigma);
        set(s, 14, static_cast<uint8_t>(sawtooth));
    } else {
        set(s, 21, reject ? 1 : 0);
        put16(s, 23 - 4, sigma);
        set(s, 25, static_cast<uint8_t>(sawtooth));
    }
    return message(id, s);
}

std::string self_test(int channels, uint8_t failure, uint8_t antenna) {
    const char* id = channels == 6 ? "Ca" : channels == 12 ? "Ia" : "Fa";
    // One octet holds both results, the antenna in the top two bits and the failure bits below:
    // antenna 1 with failure 5 gives 0x45. The payload's other octets stay zero.
    std::string s = blank(id);
    set(s, 4, static_cast<uint8_t>(antenna << 6 | (failure & 0x3f)));
    return message(id, s);
}

std::string leap_message(int now, int future, int year, int month, int day) {
    std::string s = blank("Gj");
    set(s, 4, static_cast<uint8_t>(now));
    set(s, 5, static_cast<uint8_t>(future));
    // The time set below is fixed at 23:59:60, the inserted second itself; only the date comes
    // from the caller.
    put16(s, 6 - 4, static_cast<unsigned>(year));
    set(s, 8, static_cast<uint8_t>(month));
    set(s, 9, static_cast<uint8_t>(day));
    set(s, 15, 23);
    set(s, 16, 59);
    set(s, 17, 60);
    return message("Gj", s);
}

std::string broadcast_leap(int leap_now, int week_leap, int day_leap, int leap_future) {
    // The values are cut to one octet each, so a full week number is sent modulo 256: week 2000
    // goes out as 208.
    std::string s = blank("Bl");
    set(s, 6, 0xa4); // valid, subframe 4
    set(s, 7, 18);
    set(s, 32, static_cast<uint8_t>(leap_now));
    set(s, 33, static_cast<uint8_t>(week_leap));
    set(s, 34, static_cast<uint8_t>(day_leap));
    set(s, 35, static_cast<uint8_t>(leap_future));
    return message("Bl", s);
}

std::string broadcast_week(int week, int day_of_week) {
    // day_of_week runs from 1, as a day is 14400 units of 6 s. Day 3 gives 28801, which shifted by
    // 7 is 0x384080 and goes out as 0x38, 0x40, 0x80. Day 7 still fits the 24 bits.
    std::string s = blank("Bl");
    set(s, 6, 0xa1); // valid, subframe 1
    // Time of week in units of 6 s, shifted as the subframe holds it.
    const uint32_t tow = static_cast<uint32_t>((day_of_week - 1) * 14400 + 1) << 7;
    set(s, 11, static_cast<uint8_t>(tow >> 16));
    set(s, 12, static_cast<uint8_t>(tow >> 8));
    set(s, 13, static_cast<uint8_t>(tow));
    // The week fills the upper ten bits of the 16, so it is sent modulo 1024: week 1025 goes out
    // as week 1.
    put16(s, 14 - 4, static_cast<unsigned>(week << 6));
    return message("Bl", s);
}

} // namespace rckit::oncore

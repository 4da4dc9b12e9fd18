// Type 44, the NeoClock4X DCF77/TDF receiver: its unit record, the reader
// of its firmware text, the time conversions and the pieces of the driver
// that tests and the fuzz target drive alone.
#pragma once

#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct peer;
struct recvbuf;

// The firmware text the clock answers 'V' with, octet by octet: dropped up
// to the copyright sign (0xA9), lines joined by " / ", finished by the
// line with the serial number, which is left out.
class neol_firmware_reader {
  public:
    enum class result { more, done, failed };

    result octet(uint8_t c);
    // A second in which the clock sent nothing.
    result empty_second();
    std::string_view text() const { return {text_.data(), len_}; }
    // What went wrong ("timeout", "garbage"); empty for a text too long.
    const char* failure() const { return failure_; }
    // Replaces the text (a failure's own words).
    void set_text(std::string_view s);

  private:
    result fail(const char* message, const char* text);
    void append(std::string_view s);

    std::array<char, 256> text_{};
    std::size_t len_ = 0;
    std::size_t line_start_ = 0;
    std::size_t cut_ = 0;
    int failed_reads_ = 0;
    int octets_ = 0;
    bool waiting_ = true;
    bool line_end_ = false;
    const char* failure_ = "";
};

enum class neol_phase : int {
    settle,  // the seconds before 'V' goes out
    reading, // 'V' sent: the firmware text comes
    running, // firmware accepted: telegrams
    refused, // no firmware or another tag: the line is closed
};

struct neoclock4x_unit {
    int16_t unit = 0;
    int recv_now = 0;
    char firmware[80] = "?";
    char firmware_tag = '?';
    char serial[7] = "?";
    char radio_signal[4] = "?";
    char time_source = '?';
    char dst_status = '?';
    char quartz_status = '?';
    int antenna1 = -1;
    int antenna2 = -1;
    int utc_year = 0, utc_month = 0, utc_day = 0;
    int utc_hour = 0, utc_minute = 0, utc_second = 0, utc_msec = 0;

    neol_phase phase = neol_phase::settle;
    int attempt = 0;    // firmware queries made, 0 to 5
    bool heard = false; // octets came in the query's current second
    neol_firmware_reader reader;
};

inline constexpr std::size_t NEOL_TELEGRAM_LEN = 37;

// Seconds since 1970-01-01 00:00 of a civil date and time.
int64_t neol_mktime(int year, int month, int day, int hour, int minute, int second);
struct neol_civil {
    int year, month, day, hour, minute, second;
};
neol_civil neol_localtime(int64_t seconds);
void neol_jdn_to_ymd(long jdn, int* year, int* month, int* day);
// At most len decimal (hex) digits from the start of s, stopping at the
// first other character; 0 when s does not begin with one.
int neol_atoi_len(std::string_view s, std::size_t len);
int neol_hexatoi_len(std::string_view s, std::size_t len);
// The tag letter after "NDF:" ('?' without one); true when it is 'A'.
bool neol_check_firmware(int unit, const char* firmware, char* tag);
// The line as the driver sets it: 2400 8N2, local modes kept.
void neol_line_modes(termios& t);

// A fresh unit record for a clock whose line is open and registered in
// io.fd: attached, the association described, the firmware query begun.
void neoclock4x_begin(peer* p, int unit);
void neoclock4x_receive(recvbuf* rb);

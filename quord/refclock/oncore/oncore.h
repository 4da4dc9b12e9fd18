// Type 30, the Motorola Oncore GPS timing receivers (Basic, PVT6, VP, UT,
// UT+, GT, GT+, SL, M12): the "@@" message frame, the unit record, and the
// driver's pieces that tests and the fuzz targets drive alone. The time
// comes from the receiver's PPS output; the serial messages name the
// second and steer the receiver from power-up to steady running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "refclock/oncore/oncore_cmds.h"
#include "refclock/refclock_pps.h"

struct peer;
struct recvbuf;
struct refclock_state;

inline constexpr std::size_t ONCORE_RX_BUF = 500;
inline constexpr std::size_t ONCORE_MIN_MSG = 7; // "@@", identifier, checksum, CR LF
inline constexpr std::size_t ONCORE_POSN_BUF = 160;
inline constexpr std::size_t ONCORE_TRAIM_BUF = 80;
inline constexpr std::size_t ONCORE_ID_BUF = 300;
inline constexpr std::size_t ONCORE_CJ_LEN = 294;

enum oncore_state_t : int {
    ONCORE_NO_IDEA,
    ONCORE_CHECK_ID,
    ONCORE_CHECK_CHAN,
    ONCORE_HAVE_CHAN,
    ONCORE_RESET_SENT,
    ONCORE_TEST_SENT,
    ONCORE_INIT,
    ONCORE_ALMANAC,
    ONCORE_RUN,
};

enum oncore_model_t : int {
    ONCORE_BASIC,
    ONCORE_PVT6,
    ONCORE_VP,
    ONCORE_UT,
    ONCORE_UTPLUS,
    ONCORE_GT,
    ONCORE_GTPLUS,
    ONCORE_SL,
    ONCORE_M12,
    ONCORE_UNKNOWN,
};

enum oncore_survey_t : int {
    ONCORE_SS_UNKNOWN,
    ONCORE_SS_TESTING,
    ONCORE_SS_HW,
    ONCORE_SS_SW,
    ONCORE_SS_DONE,
};

struct oncore_unit {
    int unit;
    refclock_state* clock;
    peer* assoc;
    int serial_fd;
    int pps_fd;
    int status_fd;
    pps_handle_t pps_handle;
    pps_params_t pps_params;
    int state;
    int fix_mode;
    int survey_state;
    int antenna_state;
    int leap_check_day;
    uint32_t cable_delay;
    int32_t pps_offset;
    uint8_t* status_map;
    char status_path[100];
    unsigned status_cb_pos, status_ba_pos, status_ea_pos, status_ha_pos;
    uint8_t status_reset;
    uint8_t status_posn_mode;
    uint8_t status_partial;
    uint8_t almanac_reloaded;
    double lat_mas, lon_mas;
    double height_cm;
    double height_dh;
    int survey_count;
    uint8_t position_known;
    int model;
    int fw_version, fw_revision;
    uint8_t channels;
    int8_t traim;
    uint8_t traim_wait;
    uint8_t settle_count;
    uint8_t survey_test_count;
    uint8_t offset_check_count;
    uint8_t chan_test_count;
    uint8_t leap_query_count;
    uint8_t utc_wait_count;
    uint8_t utc_wait_set;
    uint8_t almanac_wait_count;
    uint8_t poll_countdown;
    uint8_t id_timeout;
    uint8_t bad_almanac, bad_fix;
    int leap_now, leap_future;
    int week_now, day_now;
    int week_leap, day_leap;
    int have_week, have_leap_data;
    uint8_t polled;
    unsigned pps_sequence;
    unsigned rx_count;
    uint8_t rx_buf[ONCORE_RX_BUF];
    uint8_t last_posn[ONCORE_POSN_BUF];
    uint8_t last_traim[ONCORE_TRAIM_BUF];
    uint8_t id_text[ONCORE_ID_BUF];
    uint8_t mask_angle;
    uint8_t seen_posn_hold;
    uint8_t seen_pps_offset;
    uint8_t seen_cable_delay;
    int8_t leap_msg_support;
    uint8_t dh_done;
    uint8_t init_mode;
    int8_t sawtooth;
    int8_t chan_config;
    uint8_t chan_model;
    uint8_t chan_tested;
    int8_t traim_config;
    int8_t traim_model;
    uint8_t traim_tested;
    uint8_t first_pass;
    int8_t pps_assert;
    uint8_t hardpps;
    int8_t pps_control;
    int8_t pps_control_seen;
    uint8_t date_ok; // the last position/status message named a real date
};

// A message handler: the unit, the message from its first "@", n - 3.
using oncore_handler = void (*)(oncore_unit* up, const uint8_t* msg, std::size_t len);

struct oncore_message {
    char id[3];
    std::size_t length; // the whole message, frame included
    oncore_handler handler;
};

// The receiver's messages, ended by a row with an empty identifier.
extern const oncore_message oncore_messages[];
// The row of a two-octet identifier, or null.
const oncore_message* oncore_find_message(std::string_view id);

// A command: identifier and parameter octets, without the frame.
using oncore_cmd = std::span<const uint8_t>;

// The initial unit record of start step 1.
void oncore_init_unit(oncore_unit* up, int unit, peer* p);
// 1 when the exclusive-or of octets 2 to n - 4 equals octet n - 3.
int oncore_checksum_ok(std::span<const uint8_t> msg);
// The framed command: "@@", octets, checksum, CR LF; its length, 0 when
// out is too small.
std::size_t oncore_frame(std::span<uint8_t> out, oncore_cmd cmd);
void oncore_sendmsg(oncore_unit* up, oncore_cmd cmd);
void oncore_log(oncore_unit* up, int level, const char* text);
void oncore_log_f(oncore_unit* up, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The unit record of a clock state, or null once the driver shut down.
oncore_unit* oncore_unit_of(const peer* p);

// The clock's receive function, and the framing loop behind it.
void oncore_receive(recvbuf* rb);
void oncore_consume(oncore_unit* up);

// Entry points of the driver table.
int oncore_start(int unit, peer* p);
void oncore_shutdown(int unit, peer* p);
void oncore_poll(int unit, peer* p);

// Configuration (oncore_config.cpp).
void oncore_read_config(oncore_unit* up);
// One configuration text as the file holds it; name for the messages.
void oncore_parse_config(oncore_unit* up, std::string_view text, const char* name);
void oncore_set_posn(oncore_unit* up);
void oncore_init_shmem(oncore_unit* up);
void oncore_load_almanac(oncore_unit* up);
void oncore_ss(oncore_unit* up);
void oncore_compute_dH(oncore_unit* up);
void oncore_shmem_get_3D(oncore_unit* up);

// The start-up state machine and the position/status message (oncore_states.cpp).
void oncore_msg_Cj(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Cf(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_CaFaIa(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_BaEaHa(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Sz(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_set_traim(oncore_unit* up);
const char* oncore_state_name(int state);
const char* oncore_model_name(int model);
// The model that an identification text's model field names.
int oncore_classify_model(std::string_view model_text);

// Configuration answers (oncore_config.cpp).
void oncore_msg_At(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Ag(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Ay(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Az(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Bd(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Gc(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_As(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Cb(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Ga(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Gb(oncore_unit* up, const uint8_t* msg, std::size_t len);
// Az with the cable delay, Ay with the PPS offset, Ag with a configured mask angle.
void oncore_send_delays(oncore_unit* up);

// PPS time stamps, TRAIM and leap seconds (oncore_timestamp.cpp).
int oncore_ppsapi(oncore_unit* up);
void oncore_get_timestamp(oncore_unit* up, long correction_ns);
void oncore_msg_BnEnHn(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_check_leap_sec(oncore_unit* up);
void oncore_msg_Gj(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Bj(oncore_unit* up, const uint8_t* msg, std::size_t len);
void oncore_msg_Bl(oncore_unit* up, const uint8_t* msg, std::size_t len);

// Big-endian fields of a message.
inline uint32_t oncore_u32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline int32_t oncore_s32(const uint8_t* p) {
    return static_cast<int32_t>(oncore_u32(p));
}
inline void oncore_put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The Oncore receiver from power-up to steady running: identification,
// channel count, reset, self test, initialisation and the almanac wait,
// then the position/status message that drives every second.
#include <syslog.h>

#include <cctype>
#include <cstring>

#include "ntp_peer.h"
#include "quor/ntp_calendar.h"
#include "refclock/oncore/oncore.h"
#include "refclock/refclock_driver.h"

namespace {

// One row per ONCORE_ model constant, which is used directly as the index. A traim of 1 is on, 0
// off and -1 unknown.
struct model_row {
    const char* name;
    uint8_t channels;
    int8_t traim;
};
// The row order must follow the model constants, and "Unknown" must stay last because
// oncore_model_name takes ONCORE_UNKNOWN as the upper bound.
constexpr model_row models[] = {
    {"Basic", 6, 0}, {"PVT6", 6, 0}, {"VP", 8, 1}, {"UT", 8, 1},    {"UT+", 8, 1},
    {"GT", 8, 0},    {"GT+", 8, 0},  {"SL", 8, 0}, {"M12", 12, -1}, {"Unknown", 8, 0},
};

// Indexed by the state value, so the order must match the state constants, with ONCORE_RUN last.
constexpr const char* state_names[] = {
    "ONCORE_NO_IDEA",   "ONCORE_CHECK_ID",   "ONCORE_CHECK_CHAN",
    "ONCORE_HAVE_CHAN", "ONCORE_RESET_SENT", "ONCORE_TEST_SENT",
    "ONCORE_INIT",      "ONCORE_ALMANAC",    "ONCORE_RUN",
};

// These positions count from the first '@' of the frame, because oncore_msg_Cj copies the message
// with its header.
constexpr std::size_t ID_FW_VERSION = 83;
constexpr std::size_t ID_FW_REVISION = 111;
constexpr std::size_t ID_MODEL = 160;
constexpr std::size_t MODEL_TEXT = 20;

void set_state(oncore_unit* up, int state) {
    up->state = state;
    oncore_log_f(up, LOG_NOTICE, "state = %s", oncore_state_name(state));
}

// The position/status message that matches the channel count in use.
const char* posn_id(int channels) {
    // The empty string for any other count equals no received id, so oncore_msg_BaEaHa then
    // ignores the message.
    return channels == 6 ? "Ba" : channels == 8 ? "Ea" : channels == 12 ? "Ha" : "";
}

// The number at octet at of the identification, read as atoi reads it but
// never past the text or beyond int.
int id_number(const oncore_unit* up, std::size_t at) {
    const uint8_t* t = up->id_text;
    while (at < ONCORE_CJ_LEN && std::isspace(t[at]))
        ++at;
    bool negative = false;
    // Either sign is stepped over, but only '-' makes the result negative.
    if (at < ONCORE_CJ_LEN && (t[at] == '-' || t[at] == '+')) negative = t[at++] == '-';
    long v = 0;
    // Another digit is taken only while v is below 100000000, so the largest result is 99999999 *
    // 10 + 9 = 999999999, which fits an int. Text without digits gives 0.
    for (; at < ONCORE_CJ_LEN && std::isdigit(t[at]) && v < 100000000; ++at)
        v = v * 10 + (t[at] - '0');
    return static_cast<int>(negative ? -v : v);
}

// Logs the identification, then takes the firmware numbers and the model from fixed positions in
// it. The model found here selects the channel count and TRAIM value that are logged beside the
// tested ones later on.
void oncore_msg_Cj_id(oncore_unit* up) {
    // Each line of the text, printable, at NOTICE.
    const uint8_t* t = up->id_text;
    std::size_t i = 0;
    while (i < ONCORE_CJ_LEN && t[i] != 0) {
        char line[ONCORE_CJ_LEN + 1];
        std::size_t n = 0;
        // A line ends at a carriage return, a zero or the end of the text. Other unprintable
        // octets become '?', so the receiver cannot put control characters into the log.
        for (; i < ONCORE_CJ_LEN && t[i] != '\r' && t[i] != 0; ++i)
            line[n++] = t[i] >= 0x20 && t[i] < 0x7f ? static_cast<char>(t[i]) : '?';
        line[n] = '\0';
        oncore_log(up, LOG_NOTICE, line);
        if (i < ONCORE_CJ_LEN && t[i] == '\r') i += 2; // and its line feed
    }

    up->fw_version = id_number(up, ID_FW_VERSION);
    up->fw_revision = id_number(up, ID_FW_REVISION);

    std::size_t at = ID_MODEL;
    while (at < ONCORE_CJ_LEN && t[at] == ' ')
        ++at;
    char model[MODEL_TEXT + 1];
    std::size_t n = 0;
    // Copies up to the first white space or zero, at most 20 characters, which leaves room for the
    // terminator.
    for (; n < MODEL_TEXT && at < ONCORE_CJ_LEN && t[at] != 0 && !std::isspace(t[at]); ++at)
        model[n++] = static_cast<char>(t[at]);
    model[n] = '\0';
    up->model = oncore_classify_model({model, n});

    oncore_log_f(up, LOG_INFO, "This looks like an Oncore %s with version %d.%d firmware.",
                 oncore_model_name(up->model), up->fw_version, up->fw_revision);
    // Indexing is in range because oncore_classify_model returns only model constants,
    // ONCORE_UNKNOWN when nothing matches.
    up->chan_model = models[up->model].channels;
    up->traim_model = models[up->model].traim;
    oncore_log_f(up, LOG_INFO, "Channels = %d, TRAIM = %s", up->chan_model,
                 up->traim_model < 0   ? "UNKNOWN"
                 : up->traim_model > 0 ? "ON"
                                       : "OFF");
}

// Asks for the position message of all three channel counts. channel_test_step keeps the highest
// count that answers.
void oncore_chan_test(oncore_unit* up) {
    set_state(up, ONCORE_CHECK_CHAN);
    up->chan_test_count = 1;
    oncore_sendmsg(up, oncore_cmd_Ba);
    oncore_sendmsg(up, oncore_cmd_Ea);
    oncore_sendmsg(up, oncore_cmd_Ha);
}

// Sends the receiver its working setup once the self test has passed, then waits for the almanac.
// It runs from oncore_msg_Cj in state ONCORE_INIT.
void oncore_msg_Cj_init(oncore_unit* up) {
    if (up->channels == 12) {
        // Keeps oncore_msg_BaEaHa from calling oncore_shmem_get_3D on a 12-channel receiver.
        up->status_partial = 1;
        oncore_log_f(up, LOG_NOTICE, "*** SHMEM partially enabled for ONCORE M12 s/w v%d.%d ***",
                     up->fw_version, up->fw_revision);
    }
    oncore_sendmsg(up, oncore_cmd_Cg);
    oncore_sendmsg(up, oncore_cmd_Bb);
    oncore_sendmsg(up, oncore_cmd_Ek);
    oncore_sendmsg(up, oncore_cmd_Aw);
    oncore_sendmsg(up, oncore_cmd_AB);
    oncore_sendmsg(up, oncore_cmd_Be);
    oncore_sendmsg(up, oncore_cmd_Bd);
    if (up->position_known) {
        oncore_log(up, LOG_INFO, "Setting Posn from input data");
        oncore_set_posn(up);
    } else if (up->channels != 12) {
        oncore_sendmsg(up, oncore_cmd_Atx);
    }
    if (up->init_mode != 0) oncore_send_delays(up);
    // Each case first sends the 0 forms for the other channel counts, then asks for its own
    // position message, the only one oncore_msg_BaEaHa reads from now on.
    switch (up->channels) {
    case 6:
        oncore_sendmsg(up, oncore_cmd_Ea0);
        oncore_sendmsg(up, oncore_cmd_En0);
        oncore_sendmsg(up, oncore_cmd_Ha0);
        oncore_sendmsg(up, oncore_cmd_Hn0);
        oncore_sendmsg(up, oncore_cmd_Ba);
        break;
    case 8:
        oncore_sendmsg(up, oncore_cmd_Ba0);
        oncore_sendmsg(up, oncore_cmd_Bn0);
        oncore_sendmsg(up, oncore_cmd_Ha0);
        oncore_sendmsg(up, oncore_cmd_Hn0);
        oncore_sendmsg(up, oncore_cmd_Ea);
        break;
    case 12: {
        oncore_sendmsg(up, oncore_cmd_Ba0);
        oncore_sendmsg(up, oncore_cmd_Bn0);
        oncore_sendmsg(up, oncore_cmd_Ea0);
        oncore_sendmsg(up, oncore_cmd_En0);
        oncore_sendmsg(up, oncore_cmd_Ha);
        // A negative pps_control means none was configured, and 1 is sent in its place; a
        // configured 2 is sent as 2.
        const uint8_t gc[] = {'G', 'c',
                              static_cast<uint8_t>(up->pps_control < 0 ? 1 : up->pps_control)};
        oncore_sendmsg(up, gc);
        break;
    }
    default:
        break;
    }
    // Starts the count that makes oncore_msg_BaEaHa drop the first four position messages and use
    // the fifth.
    up->settle_count = 1;
    set_state(up, ONCORE_ALMANAC);
}

void oncore_antenna_report(oncore_unit* up, int state) {
    static constexpr const char* texts[] = {
        "GPS antenna: OK",
        "GPS antenna: short (overcurrent)",
        "GPS antenna: open (not connected)",
        "GPS antenna: short (no voltage)",
    };
    // The state arrives with each position message, so only a change is logged.
    if (state == up->antenna_state) return;
    up->antenna_state = state;
    oncore_log(up, LOG_NOTICE, state >= 0 && state < 4 ? texts[state] : "GPS antenna: ?");
}

void oncore_check_antenna(oncore_unit* up) {
    const uint8_t* p = up->last_posn;
    // Both forms give a two-bit state from 0 to 3. With 12 channels 0x04 in octet 130 gives 2, and
    // otherwise 0x80 in octet 37 gives 2: antenna open.
    oncore_antenna_report(up, up->channels == 12 ? (p[130] >> 1) & 3 : p[37] >> 6);
}

void oncore_check_almanac(oncore_unit* up) {
    const uint8_t* p = up->last_posn;
    if (up->channels == 12) {
        up->bad_almanac = p[130] & 0x80;
        up->bad_fix = (p[130] & 0x08) != 0 || (p[129] >> 5) == 2;
        // utc_wait_set lets the countdown be armed only once, however often these bits show up
        // again.
        if (!up->utc_wait_set && (p[141] & 0xc0) != 0) {
            up->utc_wait_count = 4;
            up->utc_wait_set = 1;
        }
    } else {
        // The status is the last octet before the checksum: 68 - 3 - 1 = 64 for Ba and 76 - 3 - 1
        // = 72 for Ea.
        const uint8_t status = p[up->channels == 6 ? 64 : 72];
        up->bad_almanac = status & 0x01;
        up->bad_fix = status & 0x52;
    }
}

// 1 while still waiting for a valid almanac, 0 once the wait is over.
int oncore_wait_almanac(oncore_unit* up) {
    // bad_almanac comes from oncore_check_almanac, which must have run on the same message. Every
    // fifth wait is logged, and the stored almanac is sent to the receiver only on the first.
    if (up->bad_almanac) {
        ++up->almanac_wait_count;
        if (up->almanac_wait_count % 5 == 0) oncore_log(up, LOG_INFO, "Waiting for Almanac");
        if (!up->almanac_reloaded) {
            up->almanac_reloaded = 1;
            oncore_load_almanac(up);
        }
        return 1;
    }
    switch (up->channels) {
    case 6:
        oncore_sendmsg(up, oncore_cmd_Bn);
        break;
    case 8:
        oncore_sendmsg(up, oncore_cmd_En);
        break;
    case 12: {
        const uint8_t gc[] = {'G', 'c',
                              static_cast<uint8_t>(up->pps_control < 0 ? 1 : up->pps_control)};
        oncore_sendmsg(up, gc);
        oncore_sendmsg(up, oncore_cmd_Ge);
        oncore_sendmsg(up, oncore_cmd_Hn);
        break;
    }
    default:
        break;
    }
    // Starts the count of position messages within which the TRAIM question has to be settled.
    up->traim_wait = 1;
    oncore_log(up, LOG_NOTICE, "Have now loaded an ALMANAC");
    set_state(up, ONCORE_RUN);
    return 0;
}

// Each answer raises chan_tested to the count its id stands for, and the order of the answers does
// not matter. Ba followed by Ea gives 8, and a later Ba leaves it at 8.
void channel_test_step(oncore_unit* up, const uint8_t* msg) {
    const std::string_view id(reinterpret_cast<const char*>(msg + 2), 2);
    const uint8_t at_least = id == "Ba" ? 6 : id == "Ea" ? 8 : 12;
    if (up->chan_tested < at_least) up->chan_tested = at_least;
    // The count starts at 1 and is compared before it is raised, so four answers return here and
    // the fifth ends the test.
    if (up->chan_test_count++ <= 4) return;
    up->chan_test_count = 0;
    // A configured count wins over the tested one. The model's count is only logged.
    up->channels = up->chan_config > 0 ? static_cast<uint8_t>(up->chan_config) : up->chan_tested;
    oncore_log_f(up, LOG_INFO, "Input   says chan = %d", up->chan_config);
    oncore_log_f(up, LOG_INFO, "Model # says chan = %d", up->chan_model);
    oncore_log_f(up, LOG_INFO, "Testing says chan = %d", up->chan_tested);
    oncore_log_f(up, LOG_INFO, "Using        chan = %d", up->channels);
    set_state(up, ONCORE_HAVE_CHAN);
    // Arms the resend countdown of oncore_poll for the Cj that takes the driver out of
    // ONCORE_HAVE_CHAN.
    up->id_timeout = 4;
    oncore_sendmsg(up, oncore_cmd_Cj);
}

// Runs on the first position message after the almanac wait. It starts the count for the offset
// check and decides whether a site survey is needed.
void first_pass(oncore_unit* up) {
    up->first_pass = 0;
    up->offset_check_count = 1;
    if (up->channels != 12 && !up->seen_posn_hold) {
        oncore_log(up, LOG_NOTICE,
                   "Not Good, no @@At command (no Position Hold), must be a GT/GT+");
        oncore_sendmsg(up, oncore_cmd_Av1);
    }
    // Modes 2 and 4 ask for a survey, while oncore_msg_Cj resets the receiver for modes 3 and 4;
    // so 4 does both.
    if (up->init_mode == 2 || up->init_mode == 4) {
        oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_TESTING");
        up->survey_state = ONCORE_SS_TESTING;
        up->survey_test_count = 1;
        oncore_sendmsg(up,
                       up->channels == 12 ? std::span(oncore_cmd_Gd3) : std::span(oncore_cmd_At2));
    } else {
        up->survey_state = ONCORE_SS_DONE;
        oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_DONE");
    }
    oncore_sendmsg(up, oncore_cmd_Ayx);
    oncore_sendmsg(up, oncore_cmd_Azx);
    oncore_sendmsg(up, oncore_cmd_Agx);
}

// The software survey starts from nothing; its steps are oncore_ss's.
void start_sw_survey(oncore_unit* up) {
    // This also discards a position that oncore_load_almanac took from the status file.
    up->lat_mas = up->lon_mas = up->height_cm = 0;
    up->survey_count = 0;
    up->survey_state = ONCORE_SS_SW;
}

// Gives a 12-channel receiver time to show that its own survey is running, and falls back to the
// software survey if it does not. Other receivers always get the software survey, after the same
// delay.
void survey_test(oncore_unit* up) {
    const uint8_t* p = up->last_posn;
    const uint8_t before = up->survey_test_count++;
    if (up->channels == 12) {
        const bool hw = (p[130] & 0x10) != 0;
        // before is 1 on the first call, so without the hardware bit five calls return and the
        // sixth decides. With the bit set the decision is immediate.
        if (before <= 5 && !hw) return;
        up->survey_test_count = 0;
        if (hw) {
            oncore_log(up, LOG_NOTICE, "Initiating hardware 3D site survey");
            oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_HW");
            up->survey_state = ONCORE_SS_HW;
        } else {
            start_sw_survey(up);
            oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_SW");
        }
        return;
    }
    if (before <= 5) return;
    up->survey_test_count = 0;
    oncore_log_f(up, LOG_INFO, "Initiating software 3D site survey (%d samples)", 10000);
    oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_SW");
    start_sw_survey(up);
    oncore_sendmsg(up, oncore_cmd_At0);
    oncore_sendmsg(up, oncore_cmd_Av0);
}

void fix_mode(oncore_unit* up) {
    const uint8_t* p = up->last_posn;
    if (up->channels == 12) {
        // The top three bits hold the mode: 0xC0 >> 5 is 6, which gives fix_mode 2. Values not
        // listed leave the earlier mode in place.
        switch (p[129] >> 5) {
        case 4:
            up->fix_mode = 1;
            break;
        case 6:
            up->fix_mode = 2;
            break;
        case 7:
            up->fix_mode = 3;
            break;
        default:
            break;
        }
        return;
    }
    const uint8_t status = p[up->channels == 6 ? 64 : 72];
    // The bits are tried in this order and the first one set wins; if none is set, fix_mode keeps
    // its value.
    if (status & 0x08)
        up->fix_mode = 1;
    else if (status & 0x10)
        up->fix_mode = 2;
    else if (status & 0x20)
        up->fix_mode = 3;
}

// The clock state's date and time from the message; false (nothing set)
// for a date that names no month or day.
bool clock_fields(oncore_unit* up) {
    const uint8_t* p = up->last_posn;
    const int month = p[4], mday = p[5];
    // Checked before anything is stored, so that ymd2yd sees only a month from 1 to 12 and the old
    // time is not half overwritten.
    if (month < 1 || month > 12 || mday < 1 || mday > 31) return false;
    refclock_state* pp = up->clock;
    // The year is sent high octet first: 0x07 and 0xD0 give 2000.
    pp->year = p[6] << 8 | p[7];
    pp->day = ymd2yd(pp->year, month, mday);
    pp->hour = p[8];
    pp->minute = p[9];
    pp->second = p[10];
    return true;
}

} // namespace

const char* oncore_state_name(int state) {
    return state >= 0 && state <= ONCORE_RUN ? state_names[state] : "?";
}

const char* oncore_model_name(int model) {
    return model >= 0 && model <= ONCORE_UNKNOWN ? models[model].name : "?";
}

int oncore_classify_model(std::string_view m) {
    // Reading past the end gives a zero, so short model texts match nothing instead of being
    // overrun.
    const auto at = [m](std::size_t i) { return i < m.size() ? m[i] : '\0'; };
    // Must come before the switch, where a leading 'P' means ONCORE_M12.
    if (m.starts_with("PVT6")) return ONCORE_PVT6;
    switch (at(0)) {
    case 'A':
        return ONCORE_BASIC;
    case 'B':
        return ONCORE_VP;
    case 'P':
        return ONCORE_M12;
    case 'R':
    case 'D':
    case 'S': {
        // The second and sixth characters decide, and an 'N' in sixth place settles it whatever
        // the second is. "R5000G" has '5' and 'G' and gives ONCORE_UTPLUS.
        const char second = at(1), sixth = at(5);
        if (sixth == 'N') return ONCORE_GT;
        if ((second == '3' || second == '4') && sixth == 'G') return ONCORE_GTPLUS;
        if ((second == '5' && sixth == 'U') || (second == '1' && sixth == 'A')) return ONCORE_UT;
        if (second == '5' && sixth == 'G') return ONCORE_UTPLUS;
        if (second == '6' && sixth == 'G') return ONCORE_SL;
        return ONCORE_UNKNOWN;
    }
    default:
        break;
    }
    if (m.starts_with("T8")) return ONCORE_VP;
    return ONCORE_UNKNOWN;
}

// The same answer drives several stages of the start, and the state tells which one is due:
// identification, reset or self test, or the final setup. Any Cj stops the resend countdown.
void oncore_msg_Cj(oncore_unit* up, const uint8_t* msg, std::size_t len) {
    const std::size_t n = std::min(len, ONCORE_ID_BUF);
    std::memcpy(up->id_text, msg, n);
    // Clears what a longer earlier text may have left, and gives the readers of id_text a zero to
    // stop at.
    std::memset(up->id_text + n, 0, ONCORE_ID_BUF - n);
    up->id_timeout = 0;
    if (up->state == ONCORE_CHECK_ID) {
        oncore_msg_Cj_id(up);
        oncore_chan_test(up);
    } else if (up->state == ONCORE_HAVE_CHAN) {
        if (up->init_mode == 3 || up->init_mode == 4) {
            set_state(up, ONCORE_RESET_SENT);
            oncore_sendmsg(up, oncore_cmd_Cf);
        } else {
            set_state(up, ONCORE_TEST_SENT);
        }
    }
    // A separate test, not an else: when no reset is wanted the branch above has just set
    // ONCORE_TEST_SENT, and the self test must start on this same message. After a reset it starts
    // on the Cj that oncore_msg_Cf asks for.
    if (up->state == ONCORE_TEST_SENT) {
        switch (up->channels) {
        case 6:
            oncore_sendmsg(up, oncore_cmd_Ca);
            break;
        case 8:
            oncore_sendmsg(up, oncore_cmd_Fa);
            break;
        case 12:
            oncore_sendmsg(up, oncore_cmd_Ia);
            break;
        default:
            break;
        }
    } else if (up->state == ONCORE_INIT) {
        oncore_msg_Cj_init(up);
    }
}

void oncore_msg_Cf(oncore_unit* up, const uint8_t*, std::size_t) {
    // A Cf that was not asked for must not throw a running driver back to the self test.
    if (up->state != ONCORE_RESET_SENT) return;
    oncore_sendmsg(up, oncore_cmd_Cg);
    set_state(up, ONCORE_TEST_SENT);
    oncore_sendmsg(up, oncore_cmd_Cj);
}

void oncore_msg_CaFaIa(oncore_unit* up, const uint8_t* msg, std::size_t) {
    if (up->state != ONCORE_TEST_SENT) return;
    up->id_timeout = 0;
    // The top two bits are the antenna state and do not count as a failure: 0x80 reports antenna
    // state 2 and leaves r4 at 0, so the test can still pass.
    const int antenna = msg[4] >> 6;
    const uint8_t r4 = msg[4] & 0x3f, r5 = msg[5];
    const bool is_ia = msg[2] == 'I';
    // Only Ia has a third result octet. In the 9-octet Ca and Fa frames octet 6 is the checksum,
    // and reading it as a result would fail a good receiver.
    const uint8_t r6 = is_ia ? msg[6] : 0;
    if (r4 != 0 || r5 != 0 || r6 != 0) {
        if (is_ia)
            oncore_log_f(up, LOG_ERR, "self test failed: result %02x %02x %02x", r4, r5, r6);
        else
            oncore_log_f(up, LOG_ERR, "self test failed: result %02x %02x", r4, r5);
        oncore_log(up, LOG_ERR, "ONCORE: self test failed, shutting down driver");
        peer* p = up->assoc;
        refclock_report(p, CEVNT_FAULT);
        oncore_shutdown(up->unit, p);
        // The shutdown deleted up, so nothing below may run.
        return;
    }
    oncore_antenna_report(up, antenna);
    set_state(up, ONCORE_INIT);
    up->id_timeout = 4;
    oncore_sendmsg(up, oncore_cmd_Cj);
}

// During the channel test this only counts answers. Later it is the driver's regular step, and the
// order matters: the status bits are read first, then the almanac wait, survey and TRAIM decisions
// may each use them, and the timestamp comes last.
void oncore_msg_BaEaHa(oncore_unit* up, const uint8_t* msg, std::size_t len) {
    if (up->state == ONCORE_CHECK_CHAN) {
        channel_test_step(up, msg);
        return;
    }
    if (up->state != ONCORE_ALMANAC && up->state != ONCORE_RUN) return;
    // Only the message of the channel count in use is read: another's
    // octets are not where this count's are.
    if (std::string_view(reinterpret_cast<const char*>(msg + 2), 2) != posn_id(up->channels))
        return;

    if (up->settle_count != 0) {
        // Counts 1 to 4 return here, and the fifth message is the first one used.
        if (up->settle_count++ < 5) return;
        up->settle_count = 0;
    }
    // len leaves out the last three octets, so adding 3 keeps the whole frame, limited to the
    // buffer.
    std::memcpy(up->last_posn, msg, std::min(len + 3, ONCORE_POSN_BUF));

    if (up->pps_control_seen != -2) {
        // Still -1 means the field never changed from its starting value. Setting it to -2 makes
        // this a single check.
        if (up->pps_control_seen == -1 && up->pps_control != -1)
            oncore_log(up, LOG_INFO, "PPSCONTROL set, but not implemented (not M12)");
        up->pps_control_seen = -2;
    }
    oncore_check_almanac(up);
    oncore_check_antenna(up);

    if (up->state == ONCORE_ALMANAC && oncore_wait_almanac(up)) return;
    if (up->first_pass) first_pass(up);
    if (up->survey_state == ONCORE_SS_TESTING && up->survey_test_count != 0) survey_test(up);
    fix_mode(up);
    // (The status file's copy per fix mode is not kept yet.)

    if (up->traim_wait != 0) {
        // The count starts at 1 on the message that ended the almanac wait. Five messages return
        // here, and the sixth gives up waiting.
        if (up->traim_wait++ < 6) return;
        up->traim = 0;
        up->traim_wait = 0;
        oncore_log(up, LOG_INFO, "ONCORE: Did not detect TRAIM response, TRAIM = OFF");
        oncore_set_traim(up);
    }
    if (!up->dh_done) oncore_compute_dH(up);

    up->date_ok = clock_fields(up) ? 1 : 0;

    if (up->survey_state == ONCORE_SS_HW || up->survey_state == ONCORE_SS_SW) oncore_ss(up);

    // Messages held back by the TRAIM wait do not count. Of those that get here, the sixth makes
    // the check, and it comes before the timestamp so that a dropped offset is not applied to it.
    if (up->offset_check_count != 0 && up->offset_check_count++ > 5) {
        up->offset_check_count = 0;
        if (!up->seen_pps_offset && up->pps_offset != 0) {
            oncore_log(up, LOG_INFO, "No @@Ay command, PPS OFFSET ignored");
            up->pps_offset = 0;
        }
    }
    oncore_check_leap_sec(up);
    if (up->status_map != nullptr && !up->status_partial && up->status_posn_mode != 0 &&
        up->survey_state == ONCORE_SS_DONE)
        oncore_shmem_get_3D(up);
    // Only with TRAIM off is the timestamp taken from this message. Neither 1 nor the undecided -1
    // passes.
    if (up->traim == 0) oncore_get_timestamp(up, up->pps_offset);
}

void oncore_set_traim(oncore_unit* up) {
    // A configured value of 0 or 1 overrides the test; -1 leaves the choice to the test result.
    up->traim = up->traim_config >= 0 ? up->traim_config : static_cast<int8_t>(up->traim_tested);
    oncore_log_f(up, LOG_INFO, "Input   says TRAIM = %d", up->traim_config);
    oncore_log_f(up, LOG_INFO, "Model # says TRAIM = %d", up->traim_model);
    oncore_log_f(up, LOG_INFO, "Testing says TRAIM = %d", up->traim_tested);
    oncore_log_f(up, LOG_INFO, "Using        TRAIM = %d", up->traim);
    // True only when TRAIM was detected but configured off, for instance traim_config 0 with
    // traim_tested 1. The receiver is then sent the command for its channel count.
    if (up->traim_tested && up->traim == 0) {
        switch (up->channels) {
        case 6:
            oncore_sendmsg(up, oncore_cmd_Bnx);
            break;
        case 8:
            oncore_sendmsg(up, oncore_cmd_Enx);
            break;
        default:
            oncore_sendmsg(up, oncore_cmd_Ge0);
            break;
        }
        oncore_sendmsg(up, oncore_cmd_Hn0);
    }
}

void oncore_msg_Sz(oncore_unit* up, const uint8_t*, std::size_t) {
    oncore_log(up, LOG_ERR, "Oncore: System Failure at Power On");
    // Deletes up, whatever state the driver is in. oncore_consume notices through driver_unit and
    // stops reading.
    oncore_shutdown(up->unit, up->assoc);
}

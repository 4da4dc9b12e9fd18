// PPS signals: the RFC 2783 calls over this system's PPS sources
// (pps_source.h), and the three helpers drivers use on top of them:
// create the handle once, set the capture parameters from the fudge flags,
// and turn the latest edge into a sample.
#pragma once

#include <cstdint>
#include <ctime>

#include "quor/fixed_point.h"
#include "refclock/pps_source.h"

struct peer;

inline constexpr int PPS_API_VERS_1 = 1;

// Mode bits.
inline constexpr int PPS_CAPTUREASSERT = 0x0001;
inline constexpr int PPS_CAPTURECLEAR = 0x0002;
inline constexpr int PPS_OFFSETASSERT = 0x0010;
inline constexpr int PPS_OFFSETCLEAR = 0x0020;
inline constexpr int PPS_CANWAIT = 0x0100;
inline constexpr int PPS_CANPOLL = 0x0200;
inline constexpr int PPS_TSFMT_TSPEC = 0x1000;
inline constexpr int PPS_TSFMT_NTPFP = 0x2000;
inline constexpr int PPS_RO_BITS = PPS_CANWAIT | PPS_CANPOLL; // read-only

inline constexpr int PPS_KC_HARDPPS = 0; // the kernel's PPS discipline

struct pps_ntpfp {
    uint32_t integral;
    uint32_t fractional;
};

// A time stamp or offset in either format.
union pps_timeu_t {
    timespec tspec;
    pps_ntpfp ntpfp;
};

struct pps_params_t {
    int api_version;
    int mode;
    pps_timeu_t assert_off_tu;
    pps_timeu_t clear_off_tu;
};

struct pps_info_t {
    uint32_t assert_sequence;
    uint32_t clear_sequence;
    pps_timeu_t assert_tu;
    pps_timeu_t clear_tu;
    int current_mode;
};

// What a handle designates: the source and its current parameters.
struct pps_handle_record {
    pps_source source;
    pps_params_t params;
};
using pps_handle_t = pps_handle_record*;

// Each returns 0, or -1 with errno.
int time_pps_create(int fd, pps_handle_t* handle);
int time_pps_destroy(pps_handle_t handle);
int time_pps_setparams(pps_handle_t handle, const pps_params_t* params);
int time_pps_getparams(pps_handle_t handle, pps_params_t* params);
int time_pps_getcap(pps_handle_t handle, int* mode);
// Never waits; the timeout is ignored.
int time_pps_fetch(pps_handle_t handle, int tsformat, pps_info_t* info, const timespec* timeout);
int time_pps_kcbind(pps_handle_t handle, int kernel_consumer, int edge, int tsformat);

// A driver's PPS binding.
struct pps_state {
    pps_handle_t handle; // null until created
    pps_params_t params; // what the driver asked for; mode 0 until then
    timespec last_edge;  // the edge last turned into a sample
};

// 1 when the binding has a handle (made now if need be), 0 on failure.
int refclock_ppsapi(int fd, pps_state* ap);
// Capture parameters from the fudge flags: CLK_FLAG2 the clear edge,
// CLK_FLAG3 the kernel binding. 1 on success, 0 on failure.
int refclock_params(int flags, pps_state* ap);
// Stores the newest edge as a sample of the association's clock; 1 when
// there was a new one.
int refclock_pps(peer* p, pps_state* ap, int flags);

struct refclock_state;

// How a time code's receive time relates to the latest PPS edge.
inline constexpr int PPS_RELATE_NONE = 0;  // not near an edge: the receive time stands
inline constexpr int PPS_RELATE_EDGE = 1;  // the edge's time replaces the receive time
inline constexpr int PPS_RELATE_PHASE = 2; // and the edge lies on the reference time's second
// Relates the receive time *rd_stamp of a time code naming *reftime to the
// latest edge: an edge within 1.5 s and within 0.45 s of a whole second of
// it (after both fudges) replaces *rd_stamp, and *rd_fudge becomes the PPS
// fudge less those whole seconds. Phase needs a synchronized system and the
// edge within 0.45 s of the reference time.
int refclock_ppsrelate(const refclock_state* pp, const pps_state* ap, const lfp* reftime,
                       lfp* rd_stamp, double pp_fudge, double* rd_fudge);

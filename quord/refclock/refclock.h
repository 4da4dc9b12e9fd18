// The reference-clock framework as the rest of the daemon calls it:
// clock associations (127.127.t.u), their polls and timers, the input from
// clock devices, and the status, settings and debugging records the
// configuration and the management servers read and write.
#pragma once

#include "quor/sockaddr.h"
#include "refclock/refclock_io.h"

struct peer;
struct recvbuf;

// Once at start-up, after the associations and before the configuration:
// every driver's init step.
void init_refclock();
// Binds a 127.127.t.u association to the driver of type t and starts unit
// u; 0 when there is no such driver or it did not start (the caller then
// discards the association).
int refclock_newpeer(peer* p);
// Stops the clock and frees its state; nothing for an association without.
void refclock_unpeer(peer* p);
// Every second, for every reference-clock association.
void refclock_timer(peer* p);
// In place of the network transmit when the association's poll is due.
void refclock_transmit(peer* p);
// Applies the settings of in and/or fills out for the clock at srcadr;
// nothing for an address that names no clock association.
void refclock_control(const sockaddr_u* srcadr, const clock_stat* in, clock_stat* out);
// Fills a zeroed debugging record for the clock at srcadr.
void refclock_buginfo(const sockaddr_u* srcadr, clock_bug* bug);

// Queues a buffer of clock data, or lets the clock's input hook consume
// it; returns 1 when consumed (the buffer went back to the pool).
int indicate_refclock_packet(refclock_io* rio, recvbuf* rb);
// The pseudo-address of the clock's association (127.127.t.u).
const sockaddr_u* refclock_srcadr(const refclock_io* rio);

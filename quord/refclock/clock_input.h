// A driver's registration of its device with the input handler, and the
// clock a buffer read from it belongs to: the steps every serial driver's
// start, shutdown and receive function share.
#pragma once

#include "refclock/refclock_io.h"

struct peer;
struct recvbuf;
struct refclock_state;

// Registers io for descriptor fd of the clock p: every read becomes a
// buffer for receive. False when the input handler refuses it; fd is
// then closed and io.fd is -1.
bool refclock_attach_input(refclock_io& io, peer* p, int fd, void (*receive)(recvbuf*));
// Ends the registration and closes the descriptor, if there is one.
void refclock_detach_input(refclock_io& io);

// The clock state of the association a buffer was read for; null when
// the buffer has none (its clock was removed meanwhile).
refclock_state* clock_of(const recvbuf* rb);

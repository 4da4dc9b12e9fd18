// Entry points of the control (mode 6) and private (mode 7) servers and of
// the event reports that reception and the association code call. Defined
// in management_placeholders.cpp until those servers exist.
#pragma once

#include <cstdint>

struct peer;
struct recvbuf;

void process_control(recvbuf *rbufp, int restrict_mask);
void process_private(recvbuf *rbufp, int mod_okay);
int mprintf_event(int evcode, peer *p, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// A reference clock's input registration: the driver fills it in and
// hands it to io_addclock; the input handler reads its device.
#pragma once

struct peer;
struct recvbuf;

struct refclockio {
    refclockio* next;             // next registered clock
    void (*clock_recv)(recvbuf*); // receiver of the clock's buffers
    int (*io_input)(recvbuf*);    // may consume a buffer before it is queued
    peer* srcclock;               // the clock's association
    int datalen;                  // wanted read length; 0 = the whole buffer
    int fd;                       // device descriptor; -1 when closed
    unsigned long recvcount;      // buffers queued
    int active;                   // 1 while registered
};

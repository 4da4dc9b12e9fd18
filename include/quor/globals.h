// Globals that every program defines for itself (tests get theirs from
// tests/support/globals.cpp).
#pragma once

extern const char* progname;       // program name; logging uses the part after the last "/"
extern int debug;                  // debug level
extern unsigned long current_time; // seconds since start-up, advanced by the one-second timer
extern const char* Version;        // version banner: name, version, build time and number

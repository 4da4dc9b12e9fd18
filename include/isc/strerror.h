// errno text for the base library's messages.
#pragma once

#include <cstddef>

// Re-entry guard of isc__strerror; 0 when idle.
extern int isc_strerror_lock;

// The platform's text for num, or "Unknown error: <num>", cut to size - 1
// characters and always terminated.
void isc__strerror(int num, char* buf, size_t size);

// The memory context: an opaque value callers pass along; all memory of the
// base library comes from emalloc and goes back with free.
#pragma once

struct isc_mem;
typedef struct isc_mem isc_mem_t;

// The memory context, an opaque value callers pass along and the base
// library only stores; and the base library's allocation.
//
// isc_mem_allocate never returns null. It goes through the allocator the
// library above installs (the support library installs its emalloc family
// in init_lib), so that a failure is reported as every other one of the
// program; until one is installed, a failure writes "fatal out of memory
// (<n> bytes)" to standard error and exits with status 1. Memory from it is
// released with free().
#pragma once

#include <cstddef>

struct isc_mem;
typedef struct isc_mem isc_mem_t;

using isc_mem_allocator_t = void* (*)(std::size_t size);

// Null puts the base library's own allocator back.
void isc_mem_setallocator(isc_mem_allocator_t allocator);
void* isc_mem_allocate(std::size_t size);

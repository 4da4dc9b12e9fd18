// The base library's allocation; see include/isc/mem.h.
#include <isc/mem.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Before the support library installs its allocator: the same refusal, on
// standard error.
void* allocate_or_exit(std::size_t size) {
    void* mem = std::malloc(size == 0 ? 1 : size);
    if (mem == nullptr) {
        std::fprintf(stderr, "fatal out of memory (%lu bytes)\n", static_cast<unsigned long>(size));
        std::exit(1);
    }
    return mem;
}

constinit isc_mem_allocator_t allocator = allocate_or_exit;

} // namespace

void isc_mem_setallocator(isc_mem_allocator_t replacement) {
    allocator = replacement != nullptr ? replacement : allocate_or_exit;
}

void* isc_mem_allocate(std::size_t size) {
    return allocator(size);
}

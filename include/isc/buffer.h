// Octet areas with cursors for building and parsing data.
#pragma once

#include <isc/mem.h>
#include <isc/result.h>

#include <cstdint>

// Tracks one octet area through three cursors, so the same object serves for building a message
// and for parsing it. Puts append at used and gets consume from current, which splits the area
// into consumed octets (0 to current), remaining octets (current to used) and available space
// (used to length). The region calls expose these parts as base and length pairs without moving a
// cursor. A buffer is initialised over the caller's memory or allocated together with its area,
// and that choice decides how it is released.
inline constexpr uint32_t ISC_BUFFER_MAGIC = 0x42756621U; // "Buf!"

struct isc_region {
    unsigned char* base;
    unsigned int length;
};
typedef struct isc_region isc_region_t;

struct isc_buffer;
typedef struct isc_buffer isc_buffer_t;

// Previous and next of a list the buffer is on; both -1 when it is on none.
struct isc_buffer_link {
    // The unlinked mark is the pointer value -1, not null, so a null test does not tell whether
    // the buffer is on a list.
    isc_buffer_t* prev;
    isc_buffer_t* next;
};

// Invariant: current <= used <= length, and active is 0 or between current and used.
struct isc_buffer {
    // Must stay the first member, as ISC_MAGIC_VALID expects of the records it checks.
    uint32_t magic;
    void* base;
    unsigned int length;
    unsigned int used;
    unsigned int current;
    // An offset from base like the other cursors, not a count: with current at 4, setting 3 active
    // octets stores 7.
    unsigned int active;
    isc_buffer_link link;
    isc_mem_t* mctx; // only for buffers made by isc_buffer_allocate
};

void isc__buffer_init(isc_buffer_t* b, void* base, unsigned int length);
void isc__buffer_initnull(isc_buffer_t* b);
void isc_buffer_reinit(isc_buffer_t* b, void* base, unsigned int length);
void isc__buffer_invalidate(isc_buffer_t* b);

void isc__buffer_region(isc_buffer_t* b, isc_region_t* r);
void isc__buffer_usedregion(isc_buffer_t* b, isc_region_t* r);
void isc__buffer_availableregion(isc_buffer_t* b, isc_region_t* r);
void isc__buffer_consumedregion(isc_buffer_t* b, isc_region_t* r);
void isc__buffer_remainingregion(isc_buffer_t* b, isc_region_t* r);
void isc__buffer_activeregion(isc_buffer_t* b, isc_region_t* r);

void isc__buffer_add(isc_buffer_t* b, unsigned int n);
void isc__buffer_subtract(isc_buffer_t* b, unsigned int n);
void isc__buffer_clear(isc_buffer_t* b);
void isc__buffer_setactive(isc_buffer_t* b, unsigned int n);
void isc__buffer_first(isc_buffer_t* b);
void isc__buffer_forward(isc_buffer_t* b, unsigned int n);
void isc__buffer_back(isc_buffer_t* b, unsigned int n);
// Moves the remaining octets to the front to regain consumed space. With length 16, used 10 and
// current 6, four octets move, used becomes 4 and the available space grows from 6 to 12. Pointers
// taken into the area earlier then refer to different data.
void isc_buffer_compact(isc_buffer_t* b);

uint8_t isc_buffer_getuint8(isc_buffer_t* b);
uint16_t isc_buffer_getuint16(isc_buffer_t* b);
uint32_t isc_buffer_getuint32(isc_buffer_t* b);
// Six octets in network order, returned in the low 48 bits of the result.
uint64_t isc_buffer_getuint48(isc_buffer_t* b);

void isc__buffer_putuint8(isc_buffer_t* b, uint8_t val);
void isc__buffer_putuint16(isc_buffer_t* b, uint16_t val);
void isc__buffer_putuint24(isc_buffer_t* b, uint32_t val);
void isc__buffer_putuint32(isc_buffer_t* b, uint32_t val);
void isc__buffer_putuint48(isc_buffer_t* b, uint64_t val);
void isc__buffer_putmem(isc_buffer_t* b, const unsigned char* base, unsigned int length);
// Appends the characters without the terminating NUL.
void isc__buffer_putstr(isc_buffer_t* b, const char* source);

// Appends the region; ISC_R_NOSPACE and no change when it does not fit.
isc_result_t isc_buffer_copyregion(isc_buffer_t* b, const isc_region_t* r);

isc_result_t isc_buffer_allocate(isc_mem_t* mctx, isc_buffer_t** dynbuffer, unsigned int length);
void isc_buffer_free(isc_buffer_t** dynbuffer);

// Short names of the cursor operations.
#define isc_buffer_init isc__buffer_init
#define isc_buffer_initnull isc__buffer_initnull
#define isc_buffer_invalidate isc__buffer_invalidate
#define isc_buffer_region isc__buffer_region
#define isc_buffer_usedregion isc__buffer_usedregion
#define isc_buffer_availableregion isc__buffer_availableregion
#define isc_buffer_consumedregion isc__buffer_consumedregion
#define isc_buffer_remainingregion isc__buffer_remainingregion
#define isc_buffer_activeregion isc__buffer_activeregion
#define isc_buffer_add isc__buffer_add
#define isc_buffer_subtract isc__buffer_subtract
#define isc_buffer_clear isc__buffer_clear
#define isc_buffer_setactive isc__buffer_setactive
#define isc_buffer_first isc__buffer_first
#define isc_buffer_forward isc__buffer_forward
#define isc_buffer_back isc__buffer_back
#define isc_buffer_putuint8 isc__buffer_putuint8
#define isc_buffer_putuint16 isc__buffer_putuint16
#define isc_buffer_putuint24 isc__buffer_putuint24
#define isc_buffer_putuint32 isc__buffer_putuint32
#define isc_buffer_putuint48 isc__buffer_putuint48
#define isc_buffer_putmem isc__buffer_putmem
#define isc_buffer_putstr isc__buffer_putstr

// Space left behind used, for callers that write into the area themselves.
inline unsigned int isc_buffer_availablelength(const isc_buffer_t* b) {
    // Relies on used <= length: 512 less 500 leaves 12, but a larger used would wrap to a huge
    // unsigned value.
    return b->length - b->used;
}
inline unsigned int isc_buffer_usedlength(const isc_buffer_t* b) {
    return b->used;
}
inline unsigned char* isc_buffer_used(const isc_buffer_t* b) {
    // Writing here does not move used; follow it with isc_buffer_add for the octets written. When
    // the buffer is full, this points one past the area and must not be written through.
    return static_cast<unsigned char*>(b->base) + b->used;
}

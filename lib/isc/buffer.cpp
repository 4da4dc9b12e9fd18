// Buffers: an octet area with used, current and active cursors.
#include <isc/buffer.h>

#include <isc/assertions.h>
#include <isc/mem.h>

#include <cstdlib>
#include <cstring>

// Written out so that a failure names the exact test made.
// clang-format off
#define REQUIRE_VALID(b) \
    REQUIRE((((b) != 0) && (((const isc__magic_t *)(b))->magic == (0x42756621U))))
// clang-format on

namespace {

// The leading word every base-library object starts with.
typedef struct {
    // Must stay the first member: REQUIRE_VALID reads this word through a cast of the buffer
    // pointer.
    uint32_t magic;
} isc__magic_t;

unsigned char* area(isc_buffer_t* b) {
    return static_cast<unsigned char*>(b->base);
}

// Marks a buffer that is on no list. It differs from null, so the test in isc__buffer_invalidate
// can tell the two apart.
isc_buffer_t* const unlinked = reinterpret_cast<isc_buffer_t*>(-1);

// Appends n octets of val, most significant first.
void put_be(isc_buffer_t* b, uint64_t val, unsigned int n) {
    // Callers have already checked the room. For val 0x0102 and n 2, the shifts are 8 and 0, which
    // store 0x01 and then 0x02; bits above the lowest n octets are dropped.
    unsigned char* p = area(b) + b->used;
    for (unsigned int i = 0; i < n; i++) {
        p[i] = static_cast<unsigned char>(val >> (8 * (n - 1 - i)));
    }
    b->used += n;
}

// The reverse of put_be: reads at the current cursor and moves it past the octets. Callers check
// first that n octets remain.
uint64_t get_be(isc_buffer_t* b, unsigned int n) {
    const unsigned char* p = area(b) + b->current;
    uint64_t val = 0;
    for (unsigned int i = 0; i < n; i++) {
        val = val << 8 | p[i];
    }
    b->current += n;
    return val;
}

void set_region(isc_region_t* r, unsigned char* base, unsigned int length) {
    r->base = base;
    r->length = length;
}

} // namespace

// Sets up a buffer over memory the caller keeps owning. The cursors are offsets, and the functions
// here keep current and active at or below used, and used at or below length. A null mctx marks a
// buffer that isc_buffer_free must not be given.
void isc__buffer_init(isc_buffer_t* b, void* base, unsigned int length) {
    REQUIRE(b != 0);
    b->magic = ISC_BUFFER_MAGIC;
    b->base = base;
    b->length = length;
    b->used = 0;
    b->current = 0;
    b->active = 0;
    b->link.prev = unlinked;
    b->link.next = unlinked;
    b->mctx = nullptr;
}

// An empty buffer with no area; isc_buffer_reinit can supply one later.
void isc__buffer_initnull(isc_buffer_t* b) {
    isc__buffer_init(b, nullptr, 0);
}

// Moves the contents to an area at least as large. Because the cursors are offsets they stay valid
// without change. The old area is not released here.
void isc_buffer_reinit(isc_buffer_t* b, void* base, unsigned int length) {
    REQUIRE_VALID(b);
    REQUIRE(b->length <= length);
    REQUIRE(base != 0);
    // The whole old length is copied, not just the used part; the test skips the null base of an
    // empty buffer.
    if (b->length > 0) {
        memmove(base, b->base, b->length);
    }
    b->base = base;
    b->length = length;
}

void isc__buffer_invalidate(isc_buffer_t* b) {
    REQUIRE_VALID(b);
    // clang-format off
    REQUIRE(!((void *)((b)->link.prev) != (void *)(-1)));
    // clang-format on
    REQUIRE(b->mctx == 0);
    // With the magic cleared, later calls on this buffer fail REQUIRE_VALID. The area itself is
    // not freed.
    b->magic = 0;
    b->base = nullptr;
    b->length = 0;
    b->used = 0;
    b->current = 0;
    b->active = 0;
}

// The region functions return views into the area, not copies. With length 10, used 6, current 2
// and active 5, the sizes are: used 6, available 4, consumed 2, remaining 4 and active 3.
void isc__buffer_region(isc_buffer_t* b, isc_region_t* r) {
    REQUIRE_VALID(b);
    REQUIRE(r != 0);
    set_region(r, area(b), b->length);
}

void isc__buffer_usedregion(isc_buffer_t* b, isc_region_t* r) {
    REQUIRE_VALID(b);
    REQUIRE(r != 0);
    set_region(r, area(b), b->used);
}

void isc__buffer_availableregion(isc_buffer_t* b, isc_region_t* r) {
    REQUIRE_VALID(b);
    REQUIRE(r != 0);
    set_region(r, area(b) + b->used, b->length - b->used);
}

void isc__buffer_consumedregion(isc_buffer_t* b, isc_region_t* r) {
    REQUIRE_VALID(b);
    REQUIRE(r != 0);
    set_region(r, area(b), b->current);
}

void isc__buffer_remainingregion(isc_buffer_t* b, isc_region_t* r) {
    REQUIRE_VALID(b);
    REQUIRE(r != 0);
    set_region(r, area(b) + b->current, b->used - b->current);
}

void isc__buffer_activeregion(isc_buffer_t* b, isc_region_t* r) {
    REQUIRE_VALID(b);
    REQUIRE(r != 0);
    // Reading may have moved current past active; the subtraction would then wrap, so an empty
    // region is given instead.
    if (b->current < b->active) {
        set_region(r, area(b) + b->current, b->active - b->current);
    } else {
        set_region(r, nullptr, 0);
    }
}

// Counts octets that the caller has already written straight into the available region.
void isc__buffer_add(isc_buffer_t* b, unsigned int n) {
    REQUIRE_VALID(b);
    REQUIRE(b->used + n <= b->length);
    REQUIRE(n <= b->length - b->used); // the sum above must not wrap
    b->used += n;
}

// Drops n octets from the tail, then pulls the other cursors back so that neither lies beyond
// used.
void isc__buffer_subtract(isc_buffer_t* b, unsigned int n) {
    REQUIRE_VALID(b);
    REQUIRE(b->used >= n);
    b->used -= n;
    if (b->current > b->used) {
        b->current = b->used;
    }
    if (b->active > b->used) {
        b->active = b->used;
    }
}

void isc__buffer_clear(isc_buffer_t* b) {
    REQUIRE_VALID(b);
    b->used = 0;
    b->current = 0;
    b->active = 0;
}

void isc__buffer_setactive(isc_buffer_t* b, unsigned int n) {
    REQUIRE_VALID(b);
    REQUIRE(b->current + n <= b->used);
    REQUIRE(n <= b->used - b->current); // the sum above must not wrap
    // n counts from the current cursor, not from the start of the area.
    b->active = b->current + n;
}

void isc__buffer_first(isc_buffer_t* b) {
    REQUIRE_VALID(b);
    b->current = 0;
}

void isc__buffer_forward(isc_buffer_t* b, unsigned int n) {
    REQUIRE_VALID(b);
    REQUIRE(b->current + n <= b->used);
    REQUIRE(n <= b->used - b->current); // the sum above must not wrap
    b->current += n;
}

void isc__buffer_back(isc_buffer_t* b, unsigned int n) {
    REQUIRE_VALID(b);
    REQUIRE(n <= b->current);
    b->current -= n;
}

// Discards the consumed octets and slides the rest to the front. Used 6, current 2 and active 5
// become used 4, current 0 and active 3.
void isc_buffer_compact(isc_buffer_t* b) {
    REQUIRE_VALID(b);
    unsigned int remaining = b->used - b->current;
    if (remaining > 0) {
        // Source and destination may overlap, which memcpy would not allow.
        memmove(area(b), area(b) + b->current, remaining);
    }
    // Needs the old current, so it must come before the reset below.
    b->active = b->active > b->current ? b->active - b->current : 0;
    b->current = 0;
    b->used = remaining;
}

uint8_t isc_buffer_getuint8(isc_buffer_t* b) {
    REQUIRE_VALID(b);
    // The difference cannot wrap, because current never exceeds used.
    REQUIRE(b->used - b->current >= 1);
    return static_cast<uint8_t>(get_be(b, 1));
}

uint16_t isc_buffer_getuint16(isc_buffer_t* b) {
    REQUIRE_VALID(b);
    REQUIRE(b->used - b->current >= 2);
    return static_cast<uint16_t>(get_be(b, 2));
}

uint32_t isc_buffer_getuint32(isc_buffer_t* b) {
    REQUIRE_VALID(b);
    REQUIRE(b->used - b->current >= 4);
    return static_cast<uint32_t>(get_be(b, 4));
}

// The value fills the low 48 bits of the result; the top 16 are zero.
uint64_t isc_buffer_getuint48(isc_buffer_t* b) {
    REQUIRE_VALID(b);
    REQUIRE(b->used - b->current >= 6);
    return get_be(b, 6);
}

void isc__buffer_putuint8(isc_buffer_t* b, uint8_t val) {
    REQUIRE_VALID(b);
    REQUIRE(b->used + 1 <= b->length);
    put_be(b, val, 1);
}

void isc__buffer_putuint16(isc_buffer_t* b, uint16_t val) {
    REQUIRE_VALID(b);
    REQUIRE(b->used + 2 <= b->length);
    put_be(b, val, 2);
}

// Bits of val above the low 24 are dropped without an error.
void isc__buffer_putuint24(isc_buffer_t* b, uint32_t val) {
    REQUIRE_VALID(b);
    REQUIRE(b->used + 3 <= b->length);
    put_be(b, val, 3);
}

void isc__buffer_putuint32(isc_buffer_t* b, uint32_t val) {
    REQUIRE_VALID(b);
    REQUIRE(b->used + 4 <= b->length);
    put_be(b, val, 4);
}

void isc__buffer_putuint48(isc_buffer_t* b, uint64_t val) {
    REQUIRE_VALID(b);
    REQUIRE(b->used + 6 <= b->length);
    put_be(b, val, 6);
}

void isc__buffer_putmem(isc_buffer_t* b, const unsigned char* base, unsigned int length) {
    REQUIRE_VALID(b);
    REQUIRE(b->used + length <= b->length);
    REQUIRE(length <= b->length - b->used); // the sum above must not wrap
    // A zero length may come with a null base, which memcpy must not be given.
    if (length > 0) {
        memcpy(area(b) + b->used, base, length);
    }
    b->used += length;
}

void isc__buffer_putstr(isc_buffer_t* b, const char* source) {
    REQUIRE_VALID(b);
    REQUIRE(source != 0);
    size_t l = strlen(source);
    // Compared as size_t before the narrowing below, so an overlong string is caught. The
    // terminating zero is not stored.
    REQUIRE(l <= ((b)->length - (b)->used));
    memcpy(area(b) + b->used, source, l);
    b->used += static_cast<unsigned int>(l);
}

isc_result_t isc_buffer_copyregion(isc_buffer_t* b, const isc_region_t* r) {
    REQUIRE_VALID(b);
    REQUIRE(r != 0);
    // Lack of room is an ordinary result here and leaves the buffer unchanged, whereas
    // isc__buffer_putmem asserts.
    if (r->length > b->length - b->used) {
        return ISC_R_NOSPACE;
    }
    if (r->length > 0) {
        memcpy(area(b) + b->used, r->base, r->length);
    }
    b->used += r->length;
    return ISC_R_SUCCESS;
}

isc_result_t isc_buffer_allocate(isc_mem_t* mctx, isc_buffer_t** dynbuffer, unsigned int length) {
    REQUIRE(dynbuffer != 0);
    REQUIRE(*dynbuffer == 0);
    // Header and area share one block, the area starting right after the header, so a single free
    // releases both.
    void* block = isc_mem_allocate(sizeof(isc_buffer_t) + length);
    auto* b = static_cast<isc_buffer_t*>(block);
    isc__buffer_init(b, static_cast<unsigned char*>(block) + sizeof(isc_buffer_t), length);
    b->mctx = mctx;
    *dynbuffer = b;
    return ISC_R_SUCCESS;
}

void isc_buffer_free(isc_buffer_t** dynbuffer) {
    REQUIRE(dynbuffer != 0);
    REQUIRE_VALID(*dynbuffer);
    // Rejects buffers set up by isc__buffer_init, whose memory belongs to someone else.
    REQUIRE((*dynbuffer)->mctx != 0);
    isc_buffer_t* b = *dynbuffer;
    *dynbuffer = nullptr;
    // isc__buffer_invalidate insists on a null mctx, so this must be cleared first.
    b->mctx = nullptr;
    isc__buffer_invalidate(b);
    free(b);
}

// Type 35, the Conrad parallel-port radio clock: the record it reads and
// the poll's decoding, which tests and the fuzz target drive alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct peer;

inline constexpr std::size_t PCF_RECORD = 18; // octets of one time record

// The clock's defaults on an association whose device is open in io.fd.
void pcf_begin(peer* p);
// One poll's work on the octets the device gave (fewer than a record
// when it gave fewer): a sample, or the event that says why not.
void pcf_take(peer* p, std::span<const uint8_t> record);

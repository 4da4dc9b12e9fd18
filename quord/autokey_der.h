// A DER SEQUENCE of non-negative INTEGERs, the shape of the MV response
// (the three integers of a DSA parameter structure). Decoding is strict:
// definite lengths in their shortest form, no trailing octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quor/ssl_ptr.h"

// Empty when a number is negative or the library fails.
std::vector<uint8_t> der_encode_integers(std::span<const BIGNUM* const> values);
// Exactly count integers, or none.
std::vector<quor::ssl::bn_ptr> der_decode_integers(std::span<const uint8_t> der, std::size_t count);

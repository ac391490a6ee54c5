// Shamir's secret sharing over GF(2^8) (the AES field, reduction polynomial x^8 + x^4 + x^3 + x + 1).
//
// A share of a secret of L bytes is L + 1 bytes: the values of the share's L polynomials (one per
// secret byte, in order), then the share's x-coordinate (1 to 255).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace nurv::persist::shamir {

// Field arithmetic, constant time. Div requires b != 0.
uint8_t Mul(uint8_t a, uint8_t b);
uint8_t Inverse(uint8_t a);  // Inverse(0) is 0
uint8_t Div(uint8_t a, uint8_t b);

// Splits secret into `parts` shares, any `threshold` of which rebuild it. The x-coordinates are
// distinct and random, the polynomial coefficients come from the system's random source.
Result<std::vector<Bytes>> Split(std::span<const uint8_t> secret, int parts, int threshold);

// Rebuilds the secret from at least two shares of equal length by Lagrange interpolation at x = 0.
// Every given share takes part; shares of a different secret (or fewer than the threshold) give other
// bytes without an error.
Result<Bytes> Combine(const std::vector<Bytes>& parts);

// With more shares than the threshold, the spares tell damaged shares from good ones: good shares lie
// on one polynomial of degree threshold - 1 per byte, and any `threshold` of them predict the others
// exactly. Returns the indexes (into parts) of the largest set of shares that agree, provided it
// holds more than `threshold` shares and no other set of that size agrees; no value when the shares
// cannot be told apart (too few spares, too many damaged, or equal lengths or x-coordinates missing).
// At most 64 shares are examined.
std::optional<std::vector<size_t>> AgreeingShares(const std::vector<Bytes>& parts, int threshold);

}  // namespace nurv::persist::shamir

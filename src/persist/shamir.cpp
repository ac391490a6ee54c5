#include "persist/shamir.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "crypto/declassify.h"
#include "crypto/random.h"
#include "persist/wipe.h"

namespace nurv::persist::shamir {
namespace {

Status randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  if (!crypto::RandomFill(out)) return Fail("random source failed");
  return Ok();
}

// n distinct x-coordinates drawn uniformly from 1..255 (a partial Fisher-Yates shuffle).
Result<std::vector<uint8_t>> randomCoordinates(int n) {
  std::array<uint8_t, 255> pool;
  std::iota(pool.begin(), pool.end(), static_cast<uint8_t>(1));
  std::array<uint8_t, 64> rnd{};
  size_t used = rnd.size();
  for (int i = 0; i < n; ++i) {
    unsigned range = 255u - static_cast<unsigned>(i);  // pick from pool[i..254]
    unsigned limit = 256u - 256u % range;              // rejection keeps the choice unbiased
    unsigned pick;
    do {
      if (used == rnd.size()) {
        if (auto s = randomBytes(rnd); !s) return Fail(s.error());
        used = 0;
      }
      // The x-coordinates are public (each share stores its own), and so is how they were drawn.
      pick = crypto::Declassified(rnd[used++]);
    } while (pick >= limit);
    std::swap(pool[static_cast<size_t>(i)], pool[static_cast<size_t>(i) + pick % range]);
  }
  return std::vector<uint8_t>(pool.begin(), pool.begin() + n);
}

}  // namespace

uint8_t Mul(uint8_t a, uint8_t b) {
  unsigned x = a, y = b, r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= x & (0u - (y & 1u));
    unsigned carry = 0u - (x >> 7);
    x = ((x << 1) ^ (0x1Bu & carry)) & 0xFFu;
    y >>= 1;
  }
  return static_cast<uint8_t>(r);
}

uint8_t Inverse(uint8_t a) {
  // a^254 = a^-1 in GF(2^8); the same sequence of operations for every a.
  uint8_t result = 1, base = a;
  for (unsigned e = 254; e != 0; e >>= 1) {
    uint8_t m = Mul(result, base);
    uint8_t mask = static_cast<uint8_t>(0u - (e & 1u));
    result = static_cast<uint8_t>((m & mask) | (result & ~mask));
    base = Mul(base, base);
  }
  return result;
}

uint8_t Div(uint8_t a, uint8_t b) { return Mul(a, Inverse(b)); }

Result<std::vector<Bytes>> Split(std::span<const uint8_t> secret, int parts, int threshold) {
  if (parts < threshold) return Fail("parts cannot be less than threshold");
  if (parts > 255) return Fail("parts cannot exceed 255");
  if (threshold < 2) return Fail("threshold must be at least 2");
  if (secret.empty()) return Fail("cannot split an empty secret");

  auto xs = randomCoordinates(parts);
  if (!xs) return Fail(xs.error());

  const size_t len = secret.size();
  const size_t degree = static_cast<size_t>(threshold) - 1;
  Bytes coeffs(len * degree);
  WipeOnExit coeffs_wipe(coeffs);
  if (auto s = randomBytes(coeffs); !s) return Fail(s.error());

  std::vector<Bytes> shares(static_cast<size_t>(parts), Bytes(len + 1));
  for (size_t i = 0; i < shares.size(); ++i) shares[i][len] = (*xs)[i];
  for (size_t b = 0; b < len; ++b) {
    const uint8_t* a = &coeffs[b * degree];  // a1 .. a(k-1) of this byte's polynomial
    for (auto& share : shares) {
      uint8_t x = share[len];
      uint8_t y = a[degree - 1];  // Horner's rule from the highest coefficient
      for (size_t c = degree - 1; c-- > 0;) y = Mul(y, x) ^ a[c];
      share[b] = Mul(y, x) ^ secret[b];
    }
  }
  return shares;
}

Result<Bytes> Combine(const std::vector<Bytes>& parts) {
  if (parts.size() < 2) return Fail("less than two parts cannot be used to reconstruct the secret");
  const size_t size = parts[0].size();
  if (size < 2) return Fail("parts must be at least two bytes");
  for (const auto& p : parts) {
    if (p.size() != size) return Fail("all parts must be the same length");
  }
  std::array<bool, 256> seen{};
  for (const auto& p : parts) {
    uint8_t x = p[size - 1];
    if (seen[x]) return Fail("duplicate part detected");
    seen[x] = true;
  }

  // Lagrange basis at 0: l_i = prod over j != i of x_j / (x_i + x_j). An x-coordinate of 0 (which
  // Split never makes) simply gives a zero weight elsewhere; distinct x keep every divisor non-zero.
  std::vector<uint8_t> basis(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t xi = parts[i][size - 1];
    uint8_t num = 1, den = 1;
    for (size_t j = 0; j < parts.size(); ++j) {
      if (j == i) continue;
      uint8_t xj = parts[j][size - 1];
      num = Mul(num, xj);
      den = Mul(den, xi ^ xj);
    }
    basis[i] = Div(num, den);
  }

  Bytes secret(size - 1);
  for (size_t b = 0; b + 1 < size; ++b) {
    uint8_t acc = 0;
    for (size_t i = 0; i < parts.size(); ++i) acc ^= Mul(parts[i][b], basis[i]);
    secret[b] = acc;
  }
  return secret;
}

namespace {

// The value at x of the polynomial through the given shares, at byte position b of every share.
// Returns true when it matches `share` at every byte position.
bool PredictsShare(const std::vector<const Bytes*>& basis_parts, const Bytes& share) {
  const size_t size = share.size();
  const uint8_t x = share[size - 1];
  std::vector<uint8_t> weight(basis_parts.size());
  for (size_t i = 0; i < basis_parts.size(); ++i) {
    uint8_t xi = (*basis_parts[i])[size - 1];
    uint8_t num = 1, den = 1;
    for (size_t j = 0; j < basis_parts.size(); ++j) {
      if (j == i) continue;
      uint8_t xj = (*basis_parts[j])[size - 1];
      num = Mul(num, x ^ xj);
      den = Mul(den, xi ^ xj);
    }
    weight[i] = Div(num, den);
  }
  uint8_t diff = 0;
  for (size_t b = 0; b + 1 < size; ++b) {
    uint8_t acc = 0;
    for (size_t i = 0; i < basis_parts.size(); ++i) acc ^= Mul((*basis_parts[i])[b], weight[i]);
    diff |= acc ^ share[b];
  }
  return diff == 0;
}

}  // namespace

std::optional<std::vector<size_t>> AgreeingShares(const std::vector<Bytes>& parts, int threshold) {
  const size_t n = parts.size();
  const size_t k = threshold < 2 ? 2 : static_cast<size_t>(threshold);
  if (n <= k || n > 64) return std::nullopt;
  // Shares of the length most of them have are the candidates; x-coordinates must be distinct.
  std::vector<size_t> lengths;
  for (const auto& p : parts) lengths.push_back(p.size());
  size_t len = 0, best_count = 0;
  for (size_t l : lengths) {
    size_t c = static_cast<size_t>(std::count(lengths.begin(), lengths.end(), l));
    if (c > best_count) best_count = c, len = l;
  }
  if (len < 2) return std::nullopt;
  // A damaged x-coordinate can equal another share's: such shares are judged after the others. Two
  // copies of one share are not told apart here (the combination names them).
  std::array<int, 256> with_x{};
  for (size_t i = 0; i < n; ++i) {
    if (parts[i].size() != len) continue;
    ++with_x[parts[i][len - 1]];
    for (size_t j = 0; j < i; ++j)
      if (parts[j] == parts[i]) return std::nullopt;
  }
  std::vector<size_t> cand, clashing;
  for (size_t i = 0; i < n; ++i) {
    if (parts[i].size() != len) continue;
    (with_x[parts[i][len - 1]] == 1 ? cand : clashing).push_back(i);
  }
  if (cand.size() <= k) return std::nullopt;

  // Every choice of k candidates (126 for 5 of 9): the one that predicts the most others wins.
  std::vector<size_t> best;
  bool tie = false;
  std::vector<size_t> pick(k);
  std::iota(pick.begin(), pick.end(), size_t{0});
  for (;;) {
    std::vector<const Bytes*> base;
    std::vector<bool> in(cand.size(), false);
    for (size_t i : pick) base.push_back(&parts[cand[i]]), in[i] = true;
    std::vector<size_t> agree;
    for (size_t i = 0; i < cand.size(); ++i)
      if (in[i] || PredictsShare(base, parts[cand[i]])) agree.push_back(cand[i]);
    if (agree.size() > best.size()) {
      best = agree;
      tie = false;
    } else if (agree.size() == best.size() && agree != best) {
      tie = true;
    }
    // Next combination in lexical order.
    size_t i = k;
    while (i > 0 && pick[i - 1] == cand.size() - k + i - 1) --i;
    if (i == 0) break;
    ++pick[i - 1];
    for (size_t j = i; j < k; ++j) pick[j] = pick[j - 1] + 1;
  }
  if (best.size() <= k || tie) return std::nullopt;
  std::vector<const Bytes*> base;
  for (size_t i = 0; i < k; ++i) base.push_back(&parts[best[i]]);
  for (size_t i : clashing)
    if (PredictsShare(base, parts[i])) best.push_back(i);
  std::sort(best.begin(), best.end());
  return best;
}

}  // namespace nurv::persist::shamir

// The bytes a client sends to an EncryptedSession: a few message frames (ReadEncrypted), then stream
// chunks in padded mode, then in legacy mode (Read), over a socketpair.
//
// Input: [0] options, [1] options, then the wire bytes. Option byte 0: bit 7 selects the structured
// form below instead of raw wire bytes, bits 0-1 the number of ReadEncrypted calls (1..4), bits 2-4 the
// number of padded Read calls (1..8). Option byte 1: bits 0-2 the padding size, bits 3-5 the
// Read buffer size (both from the tables below).
//
// Structured form: operations [op][len:2 BE][len bytes], each turned into wire bytes sealed with the
// client-to-server test key, so the fuzzer reaches what lies behind the tag check:
//   op & 3 == 0: the bytes as they are;
//   op & 3 == 1: a message frame with the next sequence number (op & 4: the last one again, a replay;
//                op >> 4 & 3: that many numbers skipped);
//   op & 3 == 2: a padded chunk (op & 4: well formed, payload length and padding filled in; op & 8: the
//                bytes padded or cut to the chunk size, length field as the fuzzer wrote it; else the
//                bytes as the plaintext);
//   op & 3 == 3: a legacy chunk;
//   op & 0x40 on a chunk: one counter value skipped.
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/encoding.h"
#include "channel/encrypted_session.h"
#include "crypto/aead.h"
#include "fuzz_util.h"
#include "net/conn.h"

namespace nurv::fuzz {
namespace {

using channel::EncryptedSession;

// Fixed test keys (the conformance vectors' pair).
constexpr std::array<uint8_t, 32> kClientToServer = {
    0x32, 0x2f, 0x2f, 0xc1, 0xb2, 0x84, 0xba, 0x92, 0x45, 0x1d, 0xc1, 0x61, 0x4b, 0x8c, 0x93, 0x75,
    0x7a, 0xac, 0xd7, 0x3e, 0x1e, 0xdb, 0x84, 0xe5, 0x75, 0x99, 0x82, 0xa8, 0x4a, 0x6d, 0xff, 0x92};
constexpr std::array<uint8_t, 32> kServerToClient = {
    0x11, 0x12, 0x01, 0x71, 0xe3, 0xff, 0x84, 0xd7, 0xf3, 0xce, 0x1c, 0x31, 0x3a, 0x4d, 0x12, 0x56,
    0x6a, 0x1e, 0x1b, 0xbf, 0x82, 0x90, 0xa9, 0x5f, 0x02, 0xcc, 0xe3, 0x1c, 0xe0, 0x55, 0x54, 0x86};

constexpr std::array<int64_t, 8> kPaddingSizes = {16, 17, 32, 100, 1024, 4096, 65535, 65536};
constexpr std::array<size_t, 8> kBufferSizes = {1, 2, 7, 64, 1000, 4096, 32768, 70000};
// The structured form stops growing the wire bytes here (a frame may be 1 MiB long).
constexpr size_t kMaxWire = 2 * 1024 * 1024;

std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

void PutBe(Bytes& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Seal(uint64_t counter, std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {}) {
  auto sealed = crypto::ChaCha20Poly1305Seal(kClientToServer, Nonce(counter), plaintext, aad);
  NURV_FUZZ_CHECK(sealed.has_value(), "seal");
  return std::move(*sealed);
}

Bytes BuildStructured(std::span<const uint8_t> in, size_t padding) {
  Bytes wire;
  uint64_t counter = 0;  // the last value the session is expected to have taken
  while (in.size() >= 3 && wire.size() < kMaxWire) {
    const uint8_t op = in[0];
    const size_t len = std::min<size_t>((size_t{in[1]} << 8) | in[2], in.size() - 3);
    const std::span<const uint8_t> bytes = in.subspan(3, len);
    in = in.subspan(3 + len);
    if ((op & 3) != 1 && (op & 0x40)) ++counter;
    switch (op & 3) {
      case 0:
        wire.insert(wire.end(), bytes.begin(), bytes.end());
        break;
      case 1: {
        const uint64_t seq = (op & 4) ? counter : counter + 1 + ((op >> 4) & 3);
        counter = std::max(counter, seq);
        Bytes aad;
        PutBe(aad, seq, 8);
        const Bytes sealed = Seal(seq, bytes, aad);
        PutBe(wire, 8 + sealed.size(), 4);
        wire.insert(wire.end(), aad.begin(), aad.end());
        wire.insert(wire.end(), sealed.begin(), sealed.end());
        break;
      }
      case 2: {
        Bytes plain(bytes.begin(), bytes.end());
        if (op & 4) {
          const size_t n = std::min(plain.size(), padding - 2);
          plain.assign(padding, 0);
          plain[0] = static_cast<uint8_t>(n >> 8);
          plain[1] = static_cast<uint8_t>(n);
          std::copy_n(bytes.begin(), n, plain.begin() + 2);
        } else if (op & 8) {
          plain.resize(padding);
        }
        const Bytes sealed = Seal(++counter, plain);
        wire.insert(wire.end(), sealed.begin(), sealed.end());
        break;
      }
      case 3: {
        const Bytes sealed = Seal(++counter, bytes.first(std::min(len, EncryptedSession::kMaxLegacyPayload)));
        PutBe(wire, sealed.size(), 2);
        wire.insert(wire.end(), sealed.begin(), sealed.end());
        break;
      }
    }
  }
  return wire;
}

bool Ends(const Error& e) {
  return e.Is(ErrorKind::kEndOfStream) || e.Is(ErrorKind::kClosed) || e.Is(ErrorKind::kTimeout);
}

}  // namespace
}  // namespace nurv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  using namespace nurv::fuzz;
  if (size < 2) return 0;
  const uint8_t opt0 = data[0], opt1 = data[1];
  const int messages = 1 + (opt0 & 3);
  const int padded_reads = 1 + ((opt0 >> 2) & 7);
  const int64_t padding = kPaddingSizes[opt1 & 7];
  const size_t buffer_size = kBufferSizes[(opt1 >> 3) & 7];
  const std::span<const uint8_t> rest(data + 2, size - 2);
  const Bytes wire =
      (opt0 & 0x80) ? BuildStructured(rest, static_cast<size_t>(padding)) : Bytes(rest.begin(), rest.end());

  int fds[2];
  MakeSocketPair(fds);
  net::Conn conn(fds[0]);
  // Nothing may wait for more than the peer sent: it closes its side after the last byte.
  conn.SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
  std::jthread peer([fd = fds[1], &wire] {
    (void)SendAll(fd, wire);
    ::close(fd);
  });

  auto made = channel::EncryptedSession::NewWithKeys(conn, kClientToServer, kServerToClient, 0, "fuzz");
  NURV_FUZZ_CHECK(made.has_value(), "session");
  auto& session = **made;

  bool ended = false;
  for (int i = 0; i < messages && !ended; ++i) {
    const uint64_t before = session.ReadSeq();
    auto msg = session.ReadEncrypted();
    if (msg) {
      NURV_FUZZ_CHECK(msg->size() <= channel::EncryptedSession::kMaxMessageSize, "message size");
      NURV_FUZZ_CHECK(session.ReadSeq() > before, "sequence must grow");
    } else {
      NURV_FUZZ_CHECK(session.ReadSeq() == before, "a refused frame leaves the sequence");
      ended = Ends(msg.error());
    }
  }

  Bytes buf(buffer_size);
  NURV_FUZZ_CHECK(session.SetPaddingSize(padding).has_value(), "padding size");
  for (int i = 0; i < padded_reads && !ended; ++i) {
    auto n = session.Read(buf);
    if (n) {
      NURV_FUZZ_CHECK(*n <= buf.size(), "read beyond the buffer");
    } else {
      ended = Ends(n.error());
    }
  }

  NURV_FUZZ_CHECK(session.SetPaddingSize(0).has_value(), "legacy mode");
  // Every read consumes input or pending payload, so the stream ends within this many reads.
  for (size_t i = 0; i <= size + 2 * kMaxWire && !ended; ++i) {
    auto n = session.Read(buf);
    if (n) {
      NURV_FUZZ_CHECK(*n <= buf.size(), "read beyond the buffer");
    } else {
      ended = Ends(n.error());
    }
  }
  NURV_FUZZ_CHECK(ended, "stream did not end");

  session.Close();  // also closes conn, which lets a peer blocked in send() go
  return 0;
}

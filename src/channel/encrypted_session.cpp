#include "channel/encrypted_session.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/bytes.h"
#include "base/format.h"
#include "crypto/aead.h"
#include "crypto/random.h"

namespace nurv::channel {
namespace {

// Sealed chunks are gathered up to this many bytes before one write.
constexpr size_t kWriteBatchBytes = 64 * 1024;
// A read from the connection takes up to this many bytes of what has arrived.
constexpr size_t kReadAhead = 64 * 1024;
// The padded length field that marks a control chunk, and the legacy chunks' kind bytes.
constexpr size_t kControlLength = 0xFFFF;
constexpr uint8_t kDataKind = 0x00;
constexpr uint8_t kControlKind = 0x01;

using Nonce = std::array<uint8_t, 12>;

// Four zero bytes, then the counter little-endian.
Nonce MakeNonce(uint64_t counter) {
  Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

// The whole of a reused buffer, spare capacity included: a chunk opened into it earlier may have been
// longer than the one it holds now.
void WipeCapacity(Bytes& bytes) {
  bytes.resize(bytes.capacity());
  crypto::Wipe(bytes);
  bytes.clear();
}

std::unexpected<Error> SessionClosed() { return Fail("session closed", ErrorKind::kClosed); }
std::unexpected<Error> EndOfStream() { return Fail("EOF", ErrorKind::kEndOfStream); }
std::unexpected<Error> StreamDecryptionFailed() {
  return Wrap("decryption failed", Error("decryption failed", ErrorKind::kIntegrity));
}

}  // namespace

EncryptedSession::EncryptedSession(net::Conn& conn, std::span<const uint8_t> c2s,
                                   std::span<const uint8_t> s2c, int64_t padding_size,
                                   std::string protocol_mode)
    : conn_(conn),
      padding_size_(padding_size),
      client_to_server_key_(c2s),
      server_to_client_key_(s2c),
      protocol_mode_(std::move(protocol_mode)) {}

EncryptedSession::~EncryptedSession() {
  // Key buffers wipe themselves; the last chunk opened and the pending payload may hold typed secrets.
  WipeCapacity(plain_);
  crypto::Wipe(pending_);
}

Result<std::shared_ptr<EncryptedSession>> EncryptedSession::NewWithKeys(
    net::Conn& conn, std::span<const uint8_t> client_to_server_key,
    std::span<const uint8_t> server_to_client_key, int64_t padding_size, std::string protocol_mode) {
  if (client_to_server_key.size() != kKeySize) {
    return Wrap("failed to create client AEAD", Error("chacha20poly1305: bad key length"));
  }
  if (server_to_client_key.size() != kKeySize) {
    return Wrap("failed to create server AEAD", Error("chacha20poly1305: bad key length"));
  }
  if (auto st = CheckPaddingSize(padding_size); !st) return Fail(st.error());
  return std::shared_ptr<EncryptedSession>(new EncryptedSession(
      conn, client_to_server_key, server_to_client_key, padding_size, std::move(protocol_mode)));
}

Status EncryptedSession::ReplaceKeys(std::span<const uint8_t> client_to_server_key,
                                     std::span<const uint8_t> server_to_client_key) {
  if (client_to_server_key.size() != kKeySize || server_to_client_key.size() != kKeySize) {
    return Fail("chacha20poly1305: bad key length");
  }
  std::scoped_lock lock(read_mu_, write_mu_);
  if (closed_.load()) return SessionClosed();
  if (read_seq_.load() != 0 || write_seq_.load() != 0)
    return Fail("keys can only be replaced before the first frame");
  client_to_server_key_ = crypto::SecureBytes(client_to_server_key);
  server_to_client_key_ = crypto::SecureBytes(server_to_client_key);
  opener_.Clear();
  sealer_.Clear();
  return Ok();
}

void EncryptedSession::UnreadInput(std::span<const uint8_t> bytes) {
  std::lock_guard lock(read_mu_);
  rx_.Prepend(bytes);
}

bool EncryptedSession::HasBufferedInput() const {
  std::lock_guard lock(read_mu_);
  return rx_.size() != 0;
}

Status EncryptedSession::CheckPaddingSize(int64_t size) {
  if (size == 0 || (size >= kMinPaddingSize && size <= kMaxPaddingSize)) return Ok();
  return Fail(nurv::Sprintf("padding size %d out of range (%d to %d, or 0 for legacy mode)", size,
                            kMinPaddingSize, kMaxPaddingSize));
}

Status EncryptedSession::SetPaddingSize(int64_t size) {
  if (auto st = CheckPaddingSize(size); !st) return st;
  padding_size_.store(size);
  return Ok();
}

void EncryptedSession::SetProtocolMode(std::string mode) {
  std::lock_guard lock(mode_mu_);
  protocol_mode_ = std::move(mode);
}

std::string EncryptedSession::ProtocolMode() const {
  std::lock_guard lock(mode_mu_);
  return protocol_mode_;
}

bool EncryptedSession::HasKeys() const { return !closed_.load(); }

void EncryptedSession::SetReadDeadline(net::Clock::time_point deadline) { conn_.SetReadDeadline(deadline); }

net::Clock::time_point EncryptedSession::NextWriteDeadline() const {
  const net::Clock::time_point own = net::Clock::now() + write_timeout_;
  const int64_t limit = write_limit_.load();
  if (limit == 0) return own;
  return std::min(own, net::Clock::time_point(net::Clock::duration(limit)));
}

void EncryptedSession::LimitWrites(net::Clock::time_point deadline) {
  write_limit_.store(deadline.time_since_epoch().count());
  // A write blocked now set its deadline before the limit was there: it is held to the limit too. One
  // that sets its deadline after this reads the limit (SendLocked looks again after setting).
  conn_.SetWriteDeadline(deadline);
}

Status EncryptedSession::SendLocked(std::span<const uint8_t> bytes) {
  if (queue_sends_) return QueueLocked(bytes);
  // A peer that stops reading must not hold the writer (and whoever waits for the write lock, such as
  // the idle warning) for ever. A write that cannot finish leaves a partial frame on the wire, so the
  // session cannot go on: the connection is closed, which ends the reader as well.
  conn_.SetWriteDeadline(NextWriteDeadline());
  // A LimitWrites that ran between the line above and now may have been overwritten by it.
  if (write_limit_.load() != 0) conn_.SetWriteDeadline(NextWriteDeadline());
  if (backlog_.size() != 0) {  // what WriteNow kept took its counter values first
    if (auto st = conn_.WriteAll(std::span(backlog_.data(), backlog_.size())); !st) {
      AbandonLocked();
      return st;
    }
    backlog_.Clear();
    backlog_deadline_.store(0);
  }
  auto st = conn_.WriteAll(bytes);
  if (!st) AbandonLocked();
  return st;
}

Status EncryptedSession::QueueLocked(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  if (backlog_.size() == 0) {
    auto n = conn_.WriteNow(bytes);
    if (!n) {
      AbandonLocked();
      return Fail(n.error());
    }
    sent = *n;
    if (sent == bytes.size()) return Ok();
    backlog_deadline_.store(NextWriteDeadline().time_since_epoch().count());
  }
  const size_t rest = bytes.size() - sent;
  std::memcpy(backlog_.Reserve(rest), bytes.data() + sent, rest);
  backlog_.Commit(rest);
  return Ok();
}

void EncryptedSession::AbandonLocked() {
  closed_.store(true);
  conn_.Close();
  backlog_.Clear();
  backlog_deadline_.store(0);
}

Result<size_t> EncryptedSession::WriteNow(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  std::lock_guard lock(write_mu_);
  queue_sends_ = true;
  auto n = WriteStreamLocked(data);
  queue_sends_ = false;
  return n;
}

Status EncryptedSession::FlushNow() {
  std::lock_guard lock(write_mu_);
  if (closed_.load()) return SessionClosed();
  if (backlog_.size() == 0) return Ok();
  const char* what = padding_size_.load() == 0 ? "failed to write ciphertext" : "write failed";
  auto n = conn_.WriteNow(std::span(backlog_.data(), backlog_.size()));
  if (!n) {
    AbandonLocked();
    return Wrap(what, n.error());
  }
  backlog_.Consume(*n);
  if (backlog_.size() == 0) {
    backlog_deadline_.store(0);
    return Ok();
  }
  if (net::Clock::now().time_since_epoch().count() >= backlog_deadline_.load()) {
    AbandonLocked();
    return Wrap(what, Error("i/o timeout", ErrorKind::kTimeout));
  }
  return Ok();
}

std::optional<net::Clock::time_point> EncryptedSession::WriteBacklog() const {
  const int64_t ticks = backlog_deadline_.load();
  if (ticks == 0) return std::nullopt;
  return net::Clock::time_point(net::Clock::duration(ticks));
}

void EncryptedSession::Close() {
  std::lock_guard close_lock(close_mu_);
  closed_.store(true);
  // Closing first wakes a reader or writer blocked on the connection, so the locks below come free.
  conn_.Close();
  {
    std::lock_guard lock(write_mu_);
    server_to_client_key_.clear();
    sealer_.Clear();
    backlog_.Clear();
    backlog_deadline_.store(0);
  }
  {
    std::lock_guard lock(read_mu_);
    client_to_server_key_.clear();
    opener_.Clear();
    WipeCapacity(plain_);
    crypto::Wipe(pending_);
    pending_.clear();
    pending_pos_ = 0;
    rx_.Clear();
    if (deferred_record_) crypto::Wipe(*deferred_record_);
    deferred_record_.reset();
    deferred_error_.reset();
  }
}

void EncryptedSession::ReleaseIdleMemory() {
  {
    std::lock_guard lock(read_mu_);
    (void)rx_.ReleaseIfEmpty();
    WipeCapacity(plain_);
    Bytes().swap(plain_);
    if (pending_pos_ == pending_.size()) {
      crypto::Wipe(pending_);
      Bytes().swap(pending_);
      pending_pos_ = 0;
    }
  }
  std::lock_guard lock(write_mu_);
  if (tx_.ReleaseIfEmpty()) tx_prefilled_ = 0;
  (void)backlog_.ReleaseIfEmpty();
  WipeCapacity(chunk_);
  Bytes().swap(chunk_);
}

Result<crypto::ChaCha20Poly1305Context*> EncryptedSession::OpenerLocked() {
  if (!opener_.Valid()) {
    auto ctx = crypto::ChaCha20Poly1305Context::New(client_to_server_key_, false);
    if (!ctx) return Fail(ctx.error());
    opener_ = std::move(*ctx);
  }
  return &opener_;
}

Result<crypto::ChaCha20Poly1305Context*> EncryptedSession::SealerLocked() {
  if (!sealer_.Valid()) {
    auto ctx = crypto::ChaCha20Poly1305Context::New(server_to_client_key_, true);
    if (!ctx) return Fail(ctx.error());
    sealer_ = std::move(*ctx);
  }
  return &sealer_;
}

// ---- message mode ----

Result<Bytes> EncryptedSession::Encrypt(std::span<const uint8_t> plaintext) {
  std::lock_guard lock(write_mu_);
  return EncryptLocked(plaintext);
}

Result<Bytes> EncryptedSession::EncryptLocked(std::span<const uint8_t> plaintext) {
  if (closed_.load()) return SessionClosed();
  if (plaintext.size() > kMaxMessageSize) {
    return Fail(nurv::Sprintf("message too long: %u bytes, at most %u", plaintext.size(), kMaxMessageSize));
  }
  const uint64_t seq = write_seq_.fetch_add(1) + 1;
  uint8_t seq_bytes[8];
  StoreBe64(seq_bytes, seq);
  auto sealer = SealerLocked();
  if (!sealer) return Fail(sealer.error());
  ByteWriter header(12);
  header.PutU32(static_cast<uint32_t>(8 + plaintext.size() + kTagSize)).PutU64(seq);
  Bytes frame = header.Take();
  frame.reserve(12 + plaintext.size() + kTagSize);
  if (auto st = (*sealer)->Seal(MakeNonce(seq), plaintext, frame, seq_bytes); !st) return Fail(st.error());
  return frame;
}

Result<Bytes> EncryptedSession::Decrypt(std::span<const uint8_t> frame_body) {
  std::lock_guard lock(read_mu_);
  return DecryptLocked(frame_body);
}

Result<Bytes> EncryptedSession::DecryptLocked(std::span<const uint8_t> frame_body) {
  if (closed_.load()) return SessionClosed();
  ByteReader body(frame_body);
  auto read_seq = body.ReadU64();
  if (!read_seq) {
    return Fail(nurv::Sprintf("encrypted data too short: got %u bytes, need at least 8", frame_body.size()));
  }
  const uint64_t seq = *read_seq;
  const uint64_t last = read_seq_.load();
  if (seq <= last) return Fail(nurv::Sprintf("replay attack detected: got %u, expected > %u", seq, last));
  auto opener = OpenerLocked();
  if (!opener) return Fail(opener.error());
  Bytes opened;
  if (auto st = (*opener)->Open(MakeNonce(seq), body.rest(), opened, frame_body.first(8)); !st)
    return Wrap(nurv::Sprintf("decryption failed (seq=%u)", seq), st.error());
  read_seq_.store(seq);
  return opened;
}

Status EncryptedSession::WriteEncrypted(std::span<const uint8_t> plaintext) {
  static constexpr uint8_t kBlank[1] = {' '};
  if (plaintext.empty()) plaintext = kBlank;
  std::lock_guard lock(write_mu_);
  auto frame = EncryptLocked(plaintext);
  if (!frame) return Fail(frame.error());
  return SendLocked(*frame);
}

Result<Bytes> EncryptedSession::ReadEncrypted() {
  std::lock_guard lock(read_mu_);
  if (closed_.load()) return SessionClosed();
  if (auto st = FillLocked(4); !st) return Wrap("failed to read message length", st.error());
  const uint32_t length = LoadBe32(rx_.data());
  if (length < kMinFrameLength || length > kMaxFrameLength) {
    rx_.Clear();
    return Fail(nurv::Sprintf("invalid payload length: %u bytes", length));
  }
  if (auto st = FillLocked(4 + size_t{length}); !st) {
    return Wrap(nurv::Sprintf("failed to read payload of length %u", length), st.error());
  }
  Bytes body(rx_.data() + 4, rx_.data() + 4 + length);
  rx_.Consume(4 + size_t{length});
  return DecryptLocked(body);
}

// ---- reading helpers ----

uint8_t* EncryptedSession::Buffer::Reserve(size_t n) {
  if (cap_ - end_ >= n) return data_.get() + end_;
  const size_t have = size();
  if (cap_ >= have + n) {
    std::memmove(data_.get(), data(), have);
  } else {
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(have + n);
    if (have != 0) std::memcpy(grown.get(), data(), have);
    data_ = std::move(grown);
    cap_ = have + n;
  }
  begin_ = 0;
  end_ = have;
  return data_.get() + end_;
}

bool EncryptedSession::Buffer::ReleaseIfEmpty() {
  if (size() != 0) return false;
  data_.reset();
  cap_ = begin_ = end_ = 0;
  return true;
}

void EncryptedSession::Buffer::Prepend(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const size_t have = size();
  auto joined = std::make_unique_for_overwrite<uint8_t[]>(std::max(cap_, have + bytes.size()));
  std::memcpy(joined.get(), bytes.data(), bytes.size());
  if (have != 0) std::memcpy(joined.get() + bytes.size(), data(), have);
  cap_ = std::max(cap_, have + bytes.size());
  data_ = std::move(joined);
  begin_ = 0;
  end_ = have + bytes.size();
}

Status EncryptedSession::FillLocked(size_t want, bool wait) {
  // Each read takes whatever has arrived, up to the free room of a buffer of kReadAhead bytes, so that
  // a burst of small chunks costs one system call rather than one each. The buffer grows past that only
  // with what has arrived (at most twice that, plus 16 KiB), never to a length the peer only announced:
  // a frame header claiming a megabyte costs nothing until the bytes come.
  while (rx_.size() < want) {
    const size_t have = rx_.size();
    const size_t step = std::min(want - have, std::max(have, size_t{16384}));
    const size_t room = std::max(step, kReadAhead > have ? kReadAhead - have : size_t{0});
    uint8_t* at = rx_.Reserve(room);
    const std::span<uint8_t> room_now(at, rx_.room());
    auto n = wait ? conn_.Read(room_now) : conn_.ReadNow(room_now);
    if (!n) return Fail(n.error());
    rx_.Commit(*n);
  }
  return Ok();
}

size_t EncryptedSession::DeliverLocked(std::span<const uint8_t> payload, std::span<uint8_t> buf) {
  const size_t n = std::min(payload.size(), buf.size());
  if (n != 0) std::memcpy(buf.data(), payload.data(), n);  // an empty payload may have no storage
  if (n < payload.size()) {
    pending_.assign(payload.begin() + n, payload.end());
    pending_pos_ = 0;
  }
  return n;
}

// ---- stream mode ----

Result<size_t> EncryptedSession::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  return ReadStreamLocked(buf, true);
}

Result<size_t> EncryptedSession::ReadNow(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  return ReadStreamLocked(buf, false);
}

bool EncryptedSession::ReadBuffered() const {
  std::lock_guard lock(read_mu_);
  // Read ahead, a whole chunk may be waiting with the connection itself drained.
  return pending_pos_ < pending_.size() || deferred_record_ || deferred_error_ ||
         WholeChunkLocked(static_cast<size_t>(padding_size_.load())) > 0;
}

Result<size_t> EncryptedSession::ReadStreamLocked(std::span<uint8_t> buf, bool wait) {
  if (closed_.load()) return SessionClosed();
  if (buf.empty()) return 0;
  if (pending_pos_ < pending_.size()) {
    const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
    std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    if (pending_pos_ == pending_.size()) {
      crypto::Wipe(pending_);
      pending_.clear();
      pending_pos_ = 0;
    }
    return n;
  }
  // What the last read left for later, in the order it arrived: a record, then a failure.
  if (deferred_record_) {
    auto st = DispatchControlLocked(*deferred_record_, deferred_record_exact_);
    crypto::Wipe(*deferred_record_);
    deferred_record_.reset();
    if (!st) return Fail(st.error());
    return 0;
  }
  if (deferred_error_) {
    Error err = std::move(*deferred_error_);
    deferred_error_.reset();
    return Fail(std::move(err));
  }
  const size_t padding = static_cast<size_t>(padding_size_.load());
  if (auto st = FillChunkLocked(padding, wait); !st) return Fail(st.error());
  auto first = TakeChunkLocked(buf, padding, false);
  if (!first) return first;
  // Chunks that have already arrived whole join this read while the buffer has room for the largest
  // payload one can carry: a burst reaches the caller (and its next write) in one piece, at no wait.
  size_t n = *first;
  while (n > 0 && pending_pos_ == pending_.size() && !deferred_record_) {
    const size_t whole = WholeChunkLocked(padding);
    if (whole == 0 || buf.size() - n < whole - (padding == 0 ? 2 : 0) - kTagSize) break;
    auto more = TakeChunkLocked(buf.subspan(n), padding, true);
    if (!more) {
      deferred_error_ = std::move(more.error());
      break;
    }
    n += *more;
  }
  return n;
}

size_t EncryptedSession::WholeChunkLocked(size_t padding) const {
  if (padding > 0) return rx_.size() >= padding + kTagSize ? padding + kTagSize : 0;
  if (rx_.size() < 2) return 0;
  const size_t total = 2 + size_t{LoadBe16(rx_.data())};
  return rx_.size() >= total ? total : 0;
}

Status EncryptedSession::FillChunkLocked(size_t padding, bool wait) {
  if (padding > 0) {
    if (auto st = FillLocked(padding + kTagSize, wait); !st) {
      if (st.error().Is(ErrorKind::kEndOfStream)) return EndOfStream();
      if (st.error().Is(ErrorKind::kTimeout)) return Fail(st.error());
      return Wrap("failed to read fixed-size chunk", st.error());
    }
    return Ok();
  }
  if (auto st = FillLocked(2, wait); !st) {
    if (st.error().Is(ErrorKind::kEndOfStream)) return EndOfStream();
    if (st.error().Is(ErrorKind::kTimeout)) return Fail(st.error());
    return Wrap("failed to read length", st.error());
  }
  if (auto st = FillLocked(2 + size_t{LoadBe16(rx_.data())}, wait); !st) {
    if (st.error().Is(ErrorKind::kTimeout)) return Fail(st.error());
    return Wrap("failed to read ciphertext", st.error());
  }
  return Ok();
}

Result<size_t> EncryptedSession::TakeChunkLocked(std::span<uint8_t> buf, size_t padding, bool defer_records) {
  auto opener = OpenerLocked();
  if (!opener) return Fail(opener.error());
  crypto::ChaCha20Poly1305Context& ctx = **opener;
  const uint64_t counter = read_seq_.fetch_add(1) + 1;
  const bool control = control_.load();
  if (padding > 0) return TakePaddedChunkLocked(ctx, counter, control, buf, padding, defer_records);
  return TakeLegacyChunkLocked(ctx, counter, control, buf, defer_records);
}

Result<size_t> EncryptedSession::TakeRecordLocked(std::span<const uint8_t> bytes, bool exact,
                                                  bool defer_records) {
  // A record found while gathering waits for the next read, so that it takes effect after the data
  // before it has been handled (an EOF must not overtake the input it ends).
  if (defer_records) {
    deferred_record_.emplace(bytes.begin(), bytes.end());
    deferred_record_exact_ = exact;
    return 0;
  }
  auto st = DispatchControlLocked(bytes, exact);
  if (!st) return Fail(st.error());
  return 0;
}

Result<size_t> EncryptedSession::TakePaddedChunkLocked(crypto::ChaCha20Poly1305Context& ctx, uint64_t counter,
                                                       bool control, std::span<uint8_t> buf, size_t padding,
                                                       bool defer_records) {
  // [2] n, [n] payload, [P-2-n] filler, opened whole and in place, where it arrived (one cipher call per
  // chunk: splitting it at the payload would cost the cipher more than the copy saves). Once the payload
  // has been handed on, its bytes are wiped there; the filler is random and needs no wiping.
  uint8_t* chunk = rx_.data();
  const bool opened = ctx.Start(MakeNonce(counter)) && ctx.Update(std::span(chunk, padding), chunk) &&
                      ctx.FinishOpen(std::span(chunk + padding, kTagSize));
  const size_t n = LoadBe16(chunk);
  std::span<const uint8_t> plain(chunk, padding);
  // rx_ keeps its storage until the next read; the chunk is consumed once it has been dealt with.
  auto done = [&](size_t wipe) {
    crypto::Wipe(chunk, wipe);
    rx_.Consume(padding + kTagSize);
  };
  if (!opened) {
    done(padding);
    return StreamDecryptionFailed();
  }
  if (n == kControlLength && control) {
    auto r = TakeRecordLocked(plain.subspan(2), false, defer_records);
    done(padding);
    return r;
  }
  if (n > padding - 2) {
    done(padding);
    return Fail(nurv::Sprintf("invalid payload length: %u", n));
  }
  const size_t delivered = DeliverLocked(plain.subspan(2, n), buf);
  done(2 + n);
  return delivered;
}

Result<size_t> EncryptedSession::TakeLegacyChunkLocked(crypto::ChaCha20Poly1305Context& ctx, uint64_t counter,
                                                       bool control, std::span<uint8_t> buf,
                                                       bool defer_records) {
  // [2] C, [C] ciphertext and tag. A ciphertext shorter than the tag cannot open; its counter value is
  // used up all the same.
  const size_t length = LoadBe16(rx_.data());
  if (length < kTagSize) {
    rx_.Consume(2 + length);
    return StreamDecryptionFailed();
  }
  std::span<const uint8_t> body(rx_.data() + 2, length - kTagSize);
  std::span<const uint8_t> tag(rx_.data() + 2 + body.size(), kTagSize);
  // Opened in one cipher call: with the kind byte the whole plaintext goes to plain_ and the payload is
  // copied out (opening the kind byte on its own makes the cipher take a slower path for the rest of the
  // frame, dearer than the copy); without it, a payload that fits goes straight into the caller's
  // buffer. Nothing is handed out before the tag has been checked.
  const bool direct = !control && body.size() <= buf.size();
  uint8_t* out = buf.data();
  if (!direct) {
    plain_.resize(body.size());
    out = plain_.data();
  }
  const bool ok = ctx.Start(MakeNonce(counter)) && ctx.Update(body, out) && ctx.FinishOpen(tag);
  rx_.Consume(2 + length);
  if (!ok) {
    crypto::Wipe(out, body.size());
    return StreamDecryptionFailed();
  }
  std::span<const uint8_t> payload(out, body.size());
  if (control) {
    if (payload.empty()) return Fail("stream error: chunk without its kind byte");
    const uint8_t kind = payload[0];
    payload = payload.subspan(1);
    if (kind == kControlKind) {
      auto r = TakeRecordLocked(payload, true, defer_records);
      crypto::Wipe(plain_);
      return r;
    }
    if (kind != kDataKind) {
      crypto::Wipe(plain_);
      return Fail(nurv::Sprintf("stream error: unknown chunk kind %u", kind));
    }
  }
  if (direct) return payload.size();
  return DeliverLocked(payload, buf);  // plain_ is wiped when the session lets it go
}

Result<size_t> EncryptedSession::Write(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  std::lock_guard lock(write_mu_);
  return WriteStreamLocked(data);
}

Result<size_t> EncryptedSession::WriteStreamLocked(std::span<const uint8_t> data) {
  if (closed_.load()) return SessionClosed();
  const int64_t padding = padding_size_.load();
  if (padding == 0) return WriteLegacyLocked(data);
  return WritePaddedLocked(data, static_cast<size_t>(padding));
}

Result<size_t> EncryptedSession::WritePaddedLocked(std::span<const uint8_t> data, size_t padding) {
  const size_t piece_max = padding - 2;
  auto sealer = SealerLocked();
  if (!sealer) return Wrap("encryption failed", sealer.error());
  crypto::ChaCha20Poly1305Context& ctx = **sealer;
  // The filler a short chunk needs may have been made after the last write (see below): it waits in
  // tx_ at the place of the first chunk's plaintext, after its length field.
  tx_.Clear();
  const uint8_t* kept = tx_.data();
  const size_t chunks = (data.size() + piece_max - 1) / piece_max;
  tx_.Reserve(std::min(chunks * (padding + kTagSize), kWriteBatchBytes + padding + kTagSize));
  const bool prefilled = tx_prefilled_ == padding && kept != nullptr && tx_.data() == kept;
  tx_prefilled_ = 0;
  // Writes the sealed chunks gathered so far, so that every counter value taken reaches the peer.
  auto flush = [&]() -> Status {
    if (tx_.size() == 0) return Ok();
    auto st = SendLocked(std::span(tx_.data(), tx_.size()));
    tx_.Clear();
    return st;
  };
  bool last_short = false;
  for (size_t offset = 0; offset < data.size();) {
    const size_t n = std::min(piece_max, data.size() - offset);
    // The chunk's plaintext is laid out where its ciphertext goes and sealed in place: one cipher call.
    uint8_t* c = tx_.Reserve(padding + kTagSize);
    StoreBe16(c, static_cast<uint16_t>(n));
    std::memcpy(c + 2, data.data() + offset, n);
    last_short = n < piece_max;
    if (last_short && !(prefilled && offset == 0)) {
      if (auto st = padding_.Fill(std::span(c + 2 + n, piece_max - n)); !st) {
        crypto::Wipe(c, 2 + n);
        (void)flush();
        return Wrap("padding generation failed", st.error());
      }
    }
    const uint64_t counter = write_seq_.fetch_add(1) + 1;
    auto st = ctx.Start(MakeNonce(counter));
    if (st) st = ctx.Update(std::span(c, padding), c);
    if (st) st = ctx.FinishSeal(std::span(c + padding, kTagSize));
    if (!st) {
      crypto::Wipe(c, padding);
      (void)flush();
      return Wrap("encryption failed", st.error());
    }
    tx_.Commit(padding + kTagSize);
    offset += n;
    if (tx_.size() >= kWriteBatchBytes || offset == data.size()) {
      if (auto sent = flush(); !sent) return Wrap("write failed", sent.error());
    }
  }
  // A write of one short chunk (a keystroke, an echo, output that comes a little at a time) is likely
  // followed by another: the filler of the next one is made now, after the bytes have left, while the
  // peer is busy with them, rather than on the way of the next write. It is random bytes (what that
  // chunk's filler would be anyway) and sits where its plaintext will be laid out, so the payload
  // written over its start leaves the filler in place.
  if (chunks == 1 && last_short && tx_.size() == 0 && tx_.room() >= padding + kTagSize &&
      padding_.Fill(std::span(tx_.data() + 2, piece_max))) {
    tx_prefilled_ = padding;
  }
  return data.size();
}

Result<size_t> EncryptedSession::WriteLegacyLocked(std::span<const uint8_t> data) {
  const bool control = control_.load();
  const size_t kind_size = control ? 1 : 0;
  const size_t piece_max = kMaxLegacyPayload - kind_size;
  // A write longer than one frame can carry goes out as several frames, each read on its own; the
  // frames, length prefixes included, are gathered so a keystroke costs one write, not two.
  auto sealer = SealerLocked();
  if (!sealer) return Wrap("encryption failed", sealer.error());
  crypto::ChaCha20Poly1305Context& ctx = **sealer;
  tx_prefilled_ = 0;
  tx_.Clear();
  const size_t frames = (data.size() + piece_max - 1) / piece_max;
  const size_t overhead = 2 + kind_size + kTagSize;
  tx_.Reserve(std::min(data.size() + frames * overhead, kWriteBatchBytes + 2 + kMaxLegacyPayload + kTagSize));
  auto flush = [&]() -> Status {
    if (tx_.size() == 0) return Ok();
    auto st = SendLocked(std::span(tx_.data(), tx_.size()));
    tx_.Clear();
    return st;
  };
  for (size_t offset = 0; offset < data.size();) {
    const size_t n = std::min(piece_max, data.size() - offset);
    const size_t sealed = kind_size + n + kTagSize;
    uint8_t* f = tx_.Reserve(2 + sealed);
    StoreBe16(f, static_cast<uint16_t>(sealed));
    const uint64_t counter = write_seq_.fetch_add(1) + 1;
    // One cipher call per frame: without the kind byte it seals straight from the caller's bytes into
    // the frame; with it, the kind byte and the payload are laid out in the frame and sealed in place
    // (sealing the kind byte on its own makes the cipher take a slower path for the rest).
    std::span<const uint8_t> plain = data.subspan(offset, n);
    if (control) {
      f[2] = kDataKind;
      std::memcpy(f + 3, plain.data(), n);
      plain = std::span(f + 2, 1 + n);
    }
    auto st = ctx.Start(MakeNonce(counter));
    if (st) st = ctx.Update(plain, f + 2);
    if (st) st = ctx.FinishSeal(std::span(f + 2 + kind_size + n, kTagSize));
    if (!st) {
      if (control) crypto::Wipe(f + 2, 1 + n);
      (void)flush();
      return Wrap("encryption failed", st.error());
    }
    tx_.Commit(2 + sealed);
    offset += n;
    if (tx_.size() >= kWriteBatchBytes || offset == data.size()) {
      if (auto sent = flush(); !sent) return Wrap("failed to write ciphertext", sent.error());
    }
  }
  return data.size();
}

// ---- control records ----

void EncryptedSession::SetControlHandler(ControlHandler handler) {
  std::lock_guard lock(handler_mu_);
  handler_ = std::move(handler);
}

Status EncryptedSession::DispatchControlLocked(std::span<const uint8_t> record, bool exact) {
  auto parsed = ParseControlRecord(record);
  if (!parsed) return Wrap("stream error", parsed.error());
  if (exact && parsed->body.size() + kControlHeader != record.size())
    return Fail("stream error: bytes after a control record");
  std::lock_guard lock(handler_mu_);
  if (handler_) handler_(parsed->type, parsed->body);
  return Ok();
}

size_t EncryptedSession::ChunkPayload() const {
  const int64_t padding = padding_size_.load();
  if (padding == 0) return control_.load() ? kMaxLegacyPayload - 1 : kMaxLegacyPayload;
  return static_cast<size_t>(padding) - 2;
}

size_t EncryptedSession::MaxControlBody() const {
  const int64_t padding = padding_size_.load();
  if (padding == 0) return kMaxLegacyPayload - 1 - kControlHeader;
  return static_cast<size_t>(padding) - 2 - kControlHeader;
}

Status EncryptedSession::WriteControl(ControlType type, std::span<const uint8_t> body) {
  if (!control_.load()) return Fail("control records are not enabled on this session");
  std::lock_guard lock(write_mu_);
  return WriteRecordsLocked(type, body);
}

Status EncryptedSession::WriteControlNow(ControlType type, std::span<const uint8_t> body) {
  if (!control_.load()) return Fail("control records are not enabled on this session");
  std::lock_guard lock(write_mu_);
  queue_sends_ = true;
  auto st = WriteRecordsLocked(type, body);
  queue_sends_ = false;
  return st;
}

Status EncryptedSession::WriteRecordsLocked(ControlType type, std::span<const uint8_t> body) {
  if (closed_.load()) return SessionClosed();
  const size_t max_body = MaxControlBody();
  if (type != ControlType::kStderr || body.size() <= max_body)
    return WriteControlLocked(type, body, max_body);
  for (size_t offset = 0; offset < body.size(); offset += max_body) {
    if (auto st = WriteControlLocked(type, body.subspan(offset, std::min(max_body, body.size() - offset)),
                                     max_body);
        !st)
      return st;
  }
  return Ok();
}

Status EncryptedSession::WriteControlLocked(ControlType type, std::span<const uint8_t> body,
                                            size_t max_body) {
  if (body.size() > max_body)
    return Fail(
        nurv::Sprintf("control record of %u bytes does not fit a chunk (at most %u)", body.size(), max_body));
  auto sealer = SealerLocked();
  if (!sealer) return Wrap("encryption failed", sealer.error());
  const Bytes record = EncodeControlRecord(type, body);
  const int64_t padding = padding_size_.load();
  Bytes frame;
  if (padding == 0) {
    chunk_.resize(1 + record.size());
    chunk_[0] = kControlKind;
    std::memcpy(chunk_.data() + 1, record.data(), record.size());
    frame.resize(2);
    StoreBe16(frame.data(), static_cast<uint16_t>(chunk_.size() + kTagSize));
  } else {
    chunk_.resize(static_cast<size_t>(padding));
    StoreBe16(chunk_.data(), static_cast<uint16_t>(kControlLength));
    std::memcpy(chunk_.data() + 2, record.data(), record.size());
    if (auto st = padding_.Fill(std::span(chunk_).subspan(2 + record.size())); !st) {
      crypto::Wipe(chunk_);
      return Wrap("padding generation failed", st.error());
    }
  }
  const uint64_t counter = write_seq_.fetch_add(1) + 1;
  auto sealed = (*sealer)->Seal(MakeNonce(counter), chunk_, frame);
  crypto::Wipe(chunk_);
  if (!sealed) return Wrap("encryption failed", sealed.error());
  // Through the same deadline as data: a peer that stops reading cannot hold a record's sender either.
  return SendLocked(frame);
}

}  // namespace nurv::channel

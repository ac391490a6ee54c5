// EncryptedSession: ChaCha20-Poly1305 over one shell-port connection, with one 32-byte key per direction.
//
// Two framings share the connection and the two sequence counters:
//  - message frames (ReadEncrypted / WriteEncrypted) for the handshake:
//      [4] L big-endian, [8] S big-endian, [L-8] ciphertext+tag; nonce from S, AAD = the 8 bytes of S;
//  - stream chunks (Read / Write) for shell traffic, with no sequence number on the wire:
//      padded (P > 0):  P + 16 bytes of ciphertext of [2] n, [n] payload, [P-2-n] random bytes;
//      legacy (P = 0):  [2] C big-endian, [C] ciphertext+tag.
// With control records enabled (connections with key agreement, after the handshake) a chunk carries
// data or one control record: padded, a length field of 0xFFFF marks a record at offset 2; legacy,
// every plaintext starts with 0x00 (data follows) or 0x01 (a record, and nothing after it).
// Nonce = 4 zero bytes + the 64-bit counter little-endian. Every frame or chunk sent takes the next
// write counter value and every one received the next read counter value, so stream mode continues the
// count where the handshake left it.
//
// Threads: one task reads (ReadEncrypted / Read), any number write; writes are serialised so that
// a chunk's counter value and its bytes leave as one step and chunks leave in counter order. A read
// that times out part-way through a frame keeps the bytes it has, and the next read carries on with
// the same frame; payload that does not fit the caller's buffer is kept for the next Read.
//
// The session keeps a reference to its connection, which must outlive it; Close() closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "channel/stream_session.h"
#include "crypto/aead.h"
#include "crypto/random.h"
#include "crypto/secure_bytes.h"
#include "net/conn.h"

namespace nurv::channel {

class EncryptedSession : public StreamSession {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kTagSize = 16;
  // Bounds of L, the length field of a message frame.
  static constexpr uint32_t kMinFrameLength = 8;
  static constexpr uint32_t kMaxFrameLength = 1048576;
  // Largest plaintext of one message frame.
  static constexpr size_t kMaxMessageSize = kMaxFrameLength - 8 - kTagSize;
  // Padding sizes a padded chunk can have; 0 selects legacy stream mode.
  static constexpr int64_t kMinPaddingSize = 16;
  static constexpr int64_t kMaxPaddingSize = 65536;
  // Largest payload of one legacy frame (its ciphertext length must fit in 2 bytes).
  static constexpr size_t kMaxLegacyPayload = 65535 - kTagSize;

  // Both keys must be 32 bytes ("failed to create client AEAD: chacha20poly1305: bad key length", and
  // likewise for the server key); the padding size must pass CheckPaddingSize. Counters start at 0.
  static Result<std::shared_ptr<EncryptedSession>> NewWithKeys(net::Conn& conn,
                                                               std::span<const uint8_t> client_to_server_key,
                                                               std::span<const uint8_t> server_to_client_key,
                                                               int64_t padding_size,
                                                               std::string protocol_mode);
  ~EncryptedSession() override;
  EncryptedSession(const EncryptedSession&) = delete;
  EncryptedSession& operator=(const EncryptedSession&) = delete;

  // Message mode. Encrypt takes the next write counter value and returns the whole frame
  // (12 + plaintext + 16 bytes); Decrypt takes the L bytes after the length field (S and ciphertext),
  // refuses S not above the last accepted one and, on success, makes S the last accepted one.
  Result<Bytes> Encrypt(std::span<const uint8_t> plaintext);
  Result<Bytes> Decrypt(std::span<const uint8_t> frame_body);

  // Reads one message frame and returns its plaintext (honouring the read deadline).
  Result<Bytes> ReadEncrypted();
  // Sends one message frame (an empty plaintext is sent as one blank); write errors come back as they are.
  Status WriteEncrypted(std::span<const uint8_t> plaintext);
  Status WriteEncrypted(std::string_view text) { return WriteEncrypted(AsBytes(text)); }

  // Stream mode. Read returns 0 for an empty buffer or a chunk without payload; read timeouts come back
  // unchanged (kTimeout) and the end of the stream as an error of kind kEndOfStream.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Result<size_t> ReadNow(std::span<uint8_t> buf) override;
  int PollFd() const override { return conn_.fd(); }
  bool ReadBuffered() const override;
  Result<size_t> WriteNow(std::span<const uint8_t> data) override;
  Status FlushNow() override;
  std::optional<net::Clock::time_point> WriteBacklog() const override;
  // The connection's read deadline, for both framings.
  void SetReadDeadline(net::Clock::time_point deadline) override;

  // Key agreement: the agreed keys replace the static ones. Allowed only before any frame has gone either
  // way (both counters at 0); fails otherwise, after Close, or on a wrong key length.
  Status ReplaceKeys(std::span<const uint8_t> client_to_server_key,
                     std::span<const uint8_t> server_to_client_key);
  // Bytes of the peer's first frame that the caller read off the connection ahead of the session (to
  // tell a frame length from a key-agreement hello): the next read starts with them.
  void UnreadInput(std::span<const uint8_t> bytes);
  // Whether bytes that make no whole frame yet wait to be read (a read that timed out part-way through
  // a frame leaves them).
  bool HasBufferedInput() const;
  // How long one write may wait for the peer to take bytes; a write that times out closes the session.
  void SetWriteTimeout(std::chrono::milliseconds timeout) { write_timeout_ = timeout; }
  static constexpr std::chrono::milliseconds kDefaultWriteTimeout{std::chrono::seconds(30)};
  // A bound on every write from now on, the one blocked now included: each must be done by `deadline`
  // (or its own timeout, when that comes first), else it fails as a timed-out write does. For an end
  // of the session that a peer which stopped reading must not hold up. Safe from any task.
  void LimitWrites(net::Clock::time_point deadline);

  // Switches both directions of stream mode to the chunk layout with control records; call once the
  // handshake is over and before the first stream chunk either way.
  void EnableControlRecords() { control_.store(true); }
  bool ControlRecordsEnabled() const override { return control_.load(); }
  void SetControlHandler(ControlHandler handler) override;
  Status WriteControl(ControlType type, std::span<const uint8_t> body) override;
  Status WriteControlNow(ControlType type, std::span<const uint8_t> body) override;
  // Largest control body one chunk carries in the current mode.
  size_t MaxControlBody() const;
  size_t ChunkPayload() const override;
  // Frees the read-ahead buffer when it holds nothing, the scratch of the last chunk opened and sealed
  // (wiped first) and an empty backlog's room; each comes back at its next use.
  void ReleaseIdleMemory() override;

  // Wipes both keys and closes the connection; later calls fail with "session closed". Idempotent.
  void Close() override;

  // 0, or kMinPaddingSize..kMaxPaddingSize; anything else is refused with
  // "padding size %d out of range (16 to 65536, or 0 for legacy mode)".
  static Status CheckPaddingSize(int64_t size);
  // Sets the stream mode negotiated by the handshake; an invalid size leaves the current one.
  Status SetPaddingSize(int64_t size);
  int64_t PaddingSize() const { return padding_size_.load(); }
  void SetProtocolMode(std::string mode);
  std::string ProtocolMode() const override;

  uint64_t ReadSeq() const { return read_seq_.load(); }
  uint64_t WriteSeq() const { return write_seq_.load(); }
  // False once Close() has wiped the keys.
  bool HasKeys() const;
  net::Conn& conn() { return conn_; }

 private:
  EncryptedSession(net::Conn& conn, std::span<const uint8_t> c2s, std::span<const uint8_t> s2c,
                   int64_t padding_size, std::string protocol_mode);

  // All *Locked helpers expect read_mu_ (reading) or write_mu_ (writing) to be held.
  Result<Bytes> EncryptLocked(std::span<const uint8_t> plaintext);
  Result<Bytes> DecryptLocked(std::span<const uint8_t> frame_body);
  // Reads until rx_ holds `want` bytes of the current frame (and whatever else has arrived); on
  // failure rx_ keeps what arrived. Without `wait` it takes only what the connection has now and fails
  // with kTimeout when that is not enough.
  Status FillLocked(size_t want, bool wait = true);
  Result<size_t> ReadStreamLocked(std::span<uint8_t> buf, bool wait);
  // Reads until the next stream chunk is whole in rx_.
  Status FillChunkLocked(size_t padding, bool wait);
  // The size of the next stream chunk when rx_ holds all of it, else 0.
  size_t WholeChunkLocked(size_t padding) const;
  // Opens the whole chunk at the front of rx_: its payload goes to buf (what does not fit to pending_),
  // a control record to the handler or, with defer_records, to deferred_record_ (0 bytes either way).
  Result<size_t> TakeChunkLocked(std::span<uint8_t> buf, size_t padding, bool defer_records);
  // The chunk at the front of rx_ in each stream mode, opened with the direction's context and counter.
  Result<size_t> TakePaddedChunkLocked(crypto::ChaCha20Poly1305Context& ctx, uint64_t counter, bool control,
                                       std::span<uint8_t> buf, size_t padding, bool defer_records);
  Result<size_t> TakeLegacyChunkLocked(crypto::ChaCha20Poly1305Context& ctx, uint64_t counter, bool control,
                                       std::span<uint8_t> buf, bool defer_records);
  // A record a chunk carried: dispatched now, or kept for the next read with defer_records.
  Result<size_t> TakeRecordLocked(std::span<const uint8_t> bytes, bool exact, bool defer_records);
  Result<size_t> WritePaddedLocked(std::span<const uint8_t> data, size_t padding);
  Result<size_t> WriteLegacyLocked(std::span<const uint8_t> data);
  // A record received (its chunk's payload): hands it to the handler; a malformed one is an error.
  Status DispatchControlLocked(std::span<const uint8_t> record, bool exact);
  Status WriteControlLocked(ControlType type, std::span<const uint8_t> body, size_t max_body);
  Status WriteRecordsLocked(ControlType type, std::span<const uint8_t> body);
  // The direction's cipher context, keyed on first use (and again after ReplaceKeys).
  Result<crypto::ChaCha20Poly1305Context*> OpenerLocked();
  Result<crypto::ChaCha20Poly1305Context*> SealerLocked();
  // Copies what fits into buf and keeps the rest of the payload for the next read.
  size_t DeliverLocked(std::span<const uint8_t> payload, std::span<uint8_t> buf);

  net::Conn& conn_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds write_timeout_ = kDefaultWriteTimeout;  // set before the session is shared
  std::atomic<int64_t> write_limit_{0};  // LimitWrites' deadline in steady-clock ticks; 0: none
  // Now plus the write timeout, or the LimitWrites deadline when that comes first.
  net::Clock::time_point NextWriteDeadline() const;
  // Sends sealed bytes, after what WriteNow kept; within WriteNow (queue_sends_), sends only what the
  // connection takes now and keeps the rest in backlog_.
  Status SendLocked(std::span<const uint8_t> bytes);
  Status QueueLocked(std::span<const uint8_t> bytes);
  Result<size_t> WriteStreamLocked(std::span<const uint8_t> data);
  // A failed or timed-out send leaves a partial chunk on the wire: the session cannot go on.
  void AbandonLocked();
  std::atomic<int64_t> padding_size_;
  std::atomic<bool> control_{false};
  std::mutex handler_mu_;  // a handler may be set while a read is blocked
  ControlHandler handler_;
  std::atomic<uint64_t> read_seq_{0};   // last value received; guarded for updates by read_mu_
  std::atomic<uint64_t> write_seq_{0};  // last value sent; guarded for updates by write_mu_

  // Bytes in flight between the connection and the cipher, without the zero-filling of a vector: room
  // that is reserved but never written is not even touched (an idle session keeps no resident pages
  // for it).
  class Buffer {
   public:
    const uint8_t* data() const { return data_.get() + begin_; }
    uint8_t* data() { return data_.get() + begin_; }
    size_t size() const { return end_ - begin_; }
    size_t room() const { return cap_ - end_; }
    // Makes room for n more bytes after the data (moving or growing it) and returns where they go.
    uint8_t* Reserve(size_t n);
    void Commit(size_t n) { end_ += n; }
    void Consume(size_t n) {
      begin_ += n;
      if (begin_ == end_) begin_ = end_ = 0;
    }
    void Clear() { begin_ = end_ = 0; }
    // Frees the storage when the buffer holds nothing (true then).
    bool ReleaseIfEmpty();
    // Puts bytes before the data.
    void Prepend(std::span<const uint8_t> bytes);

   private:
    std::unique_ptr<uint8_t[]> data_;
    size_t cap_ = 0, begin_ = 0, end_ = 0;
  };

  // Reading side (the shell's reader task).
  mutable std::mutex read_mu_;
  crypto::SecureBytes client_to_server_key_;  // opens what the client sends
  crypto::ChaCha20Poly1305Context opener_;    // keyed from it on first use
  Bytes plain_;                               // plaintext of the frame just opened
  Buffer rx_;                                 // the frame being read and what arrived after it
  Bytes pending_;                             // payload not yet handed to the caller
  size_t pending_pos_ = 0;
  std::optional<Bytes> deferred_record_;  // a record met while gathering, for the next Read
  bool deferred_record_exact_ = false;
  std::optional<Error> deferred_error_;  // a chunk that failed while gathering, for the next Read

  // Writing side (any task).
  std::mutex write_mu_;
  crypto::SecureBytes server_to_client_key_;  // seals what the server sends
  crypto::ChaCha20Poly1305Context sealer_;    // keyed from it on first use
  crypto::Keystream padding_;                 // filler after a short payload
  Bytes chunk_;                               // plaintext of a control record's chunk
  Buffer tx_;                                 // sealed chunks waiting to be written
  size_t tx_prefilled_ = 0;                   // P when tx_ holds the next chunk's filler after 2 bytes
  Buffer backlog_;                            // sealed bytes WriteNow kept for FlushNow
  bool queue_sends_ = false;                  // inside WriteNow
  std::atomic<int64_t> backlog_deadline_{0};  // steady-clock ticks by which backlog_ must have left; 0: none

  mutable std::mutex mode_mu_;
  std::string protocol_mode_;

  std::mutex close_mu_;  // serialises Close
};

}  // namespace nurv::channel

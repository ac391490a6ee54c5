#include "channel/encrypted_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "crypto/aead.h"
#include "testutil/vectors.h"

namespace nurv::channel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kMode = "NURV/2.0-PQ-HYBRID";

json::Doc Vectors() { return testutil::LoadVectors("channel.json"); }

Bytes Hex(const std::string& text) { return testutil::HexBytes(text); }

// Independent encoders of the wire formats, used to build frames the session did not write.
std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

Bytes MessageFrame(const Bytes& key, uint64_t seq, std::string_view plaintext) {
  Bytes s(8);
  for (int i = 0; i < 8; ++i) s[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  Bytes sealed = crypto::ChaCha20Poly1305Seal(key, Nonce(seq), AsBytes(plaintext), s).value();
  uint32_t length = static_cast<uint32_t>(8 + sealed.size());
  Bytes frame = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  frame.insert(frame.end(), s.begin(), s.end());
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

// A padded chunk whose length field says n, carrying `payload` and zero padding.
Bytes PaddedChunk(const Bytes& key, uint64_t counter, size_t padding, uint16_t n, std::string_view payload) {
  Bytes plain(padding, 0);
  plain[0] = uint8_t(n >> 8);
  plain[1] = uint8_t(n);
  std::copy(payload.begin(), payload.end(), plain.begin() + 2);
  return crypto::ChaCha20Poly1305Seal(key, Nonce(counter), plain).value();
}

struct Keys {
  Bytes c2s, s2c;
};
Keys VectorKeys() {
  auto v = Vectors();
  return {Hex(v["keys"]["client_to_server_hex"]), Hex(v["keys"]["server_to_client_hex"])};
}

// A socketpair with the server's session on one end and, on the other, the client's view: the same
// session type with the keys swapped, which seals with the client key and opens with the server key.
struct Link {
  explicit Link(int64_t padding) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_conn = std::make_unique<net::Conn>(fds[0]);
    client_conn = std::make_unique<net::Conn>(fds[1]);
    keys = VectorKeys();
    server = EncryptedSession::NewWithKeys(*server_conn, keys.c2s, keys.s2c, padding, kMode).value();
    client = EncryptedSession::NewWithKeys(*client_conn, keys.s2c, keys.c2s, padding, kMode).value();
  }
  // Raw bytes onto the wire towards the server / read raw from the server.
  void Inject(const Bytes& b) { ASSERT_TRUE(client_conn->WriteAll(b)); }
  Bytes Drain(size_t n) {
    Bytes b(n);
    EXPECT_TRUE(client_conn->ReadFull(b));
    return b;
  }
  void ExpectNothingPending() {
    client_conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
    uint8_t byte;
    auto r = client_conn->Read(std::span(&byte, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
    client_conn->SetReadDeadline({});
  }

  Keys keys;
  std::unique_ptr<net::Conn> server_conn, client_conn;
  std::shared_ptr<EncryptedSession> server, client;
};

// Reads from `from` until `want` bytes arrived, `chunk` bytes at a time.
Bytes ReadAll(EncryptedSession& from, size_t want, size_t chunk) {
  Bytes got;
  Bytes buf(chunk);
  while (got.size() < want) {
    auto n = from.Read(buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  return got;
}

Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// ---- conformance vectors ----

TEST(ChannelVectors, MessageFrameFromServer) {
  auto v = Vectors()["message_frame"];
  Link link(0);
  ASSERT_TRUE(link.server->WriteEncrypted(std::string(v["plaintext"])));
  Bytes expected = Hex(v["frame_hex"]);
  Bytes wire = link.Drain(expected.size());
  EXPECT_EQ(HexEncode(wire), HexEncode(expected));
  EXPECT_EQ(link.server->WriteSeq(), 1u);

  // The client's side opens it.
  ASSERT_TRUE(link.server_conn->WriteAll(expected));
  auto plain = link.client->ReadEncrypted();
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(AsText(*plain), std::string(v["plaintext"]));
}

TEST(ChannelVectors, PaddedChunkFromClient) {
  auto v = Vectors()["padded_chunk"];
  Link link(0);
  // Two handshake messages accepted, so the next read counter is 3.
  ASSERT_TRUE(link.client->WriteEncrypted(std::string_view("user")));
  ASSERT_TRUE(link.client->WriteEncrypted(std::string_view("password")));
  ASSERT_TRUE(link.server->ReadEncrypted());
  ASSERT_TRUE(link.server->ReadEncrypted());
  ASSERT_EQ(link.server->ReadSeq(), uint64_t(v["counter"]) - 1);
  ASSERT_TRUE(link.server->SetPaddingSize(v["padding_size"]));

  link.Inject(Hex(v["ciphertext_hex"]));
  uint8_t buf[4096];
  auto n = link.server->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(AsText(std::span(buf, *n)), std::string(v["payload"]));
  EXPECT_EQ(link.server->ReadSeq(), uint64_t(v["counter"]));
}

TEST(ChannelVectors, LegacyChunkFromServer) {
  auto v = Vectors()["legacy_chunk"];
  Link link(0);
  size_t handshake_bytes = 0;
  for (std::string_view m : {"Authentication successful!\n", "x", "PROTOCOL_ACCEPTED"}) {
    ASSERT_TRUE(link.server->WriteEncrypted(m));
    handshake_bytes += 12 + m.size() + 16;
  }
  link.Drain(handshake_bytes);
  std::string hello = v["plaintext"];
  auto n = link.server->Write(AsBytes(hello));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, hello.size());
  Bytes expected = Hex(v["wire_hex"]);
  EXPECT_EQ(HexEncode(link.Drain(expected.size())), HexEncode(expected));
  EXPECT_EQ(link.server->WriteSeq(), uint64_t(v["counter"]));
}

// ---- creation and settings ----

TEST(EncryptedSession, RefusesKeysOfTheWrongLength) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::Conn a(fds[0]), b(fds[1]);
  Bytes good(32, 1), short_key(31, 1), long_key(33, 1);
  struct Case {
    Bytes c2s, s2c;
    std::string error;
  } cases[] = {
      {short_key, good, "failed to create client AEAD: chacha20poly1305: bad key length"},
      {{}, good, "failed to create client AEAD: chacha20poly1305: bad key length"},
      {good, long_key, "failed to create server AEAD: chacha20poly1305: bad key length"},
  };
  for (const auto& c : cases) {
    auto s = EncryptedSession::NewWithKeys(a, c.c2s, c.s2c, 0, kMode);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
  }
  auto s = EncryptedSession::NewWithKeys(a, good, good, 0, kMode);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ProtocolMode(), kMode);
  EXPECT_EQ((*s)->ReadSeq(), 0u);
  EXPECT_EQ((*s)->WriteSeq(), 0u);
}

TEST(EncryptedSession, PaddingSizeMustFormAValidChunk) {
  Link link(1024);
  struct Case {
    int64_t size;
    bool ok;
  } cases[] = {{0, true},  {16, true}, {112, true},  {65536, true},  {15, false},
               {2, false}, {1, false}, {-16, false}, {65537, false}, {1 << 20, false}};
  for (auto c : cases) {
    ASSERT_TRUE(link.server->SetPaddingSize(1024));
    auto st = link.server->SetPaddingSize(c.size);
    EXPECT_EQ(bool(st), c.ok) << c.size;
    EXPECT_EQ(link.server->PaddingSize(), c.ok ? c.size : 1024) << c.size;
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "padding size " + std::to_string(c.size) +
                                          " out of range (16 to 65536, or 0 for legacy mode)");
    }
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::Conn a(fds[0]), b(fds[1]);
  EXPECT_FALSE(EncryptedSession::NewWithKeys(a, link.keys.c2s, link.keys.s2c, 8, kMode));
}

// ---- message mode ----

TEST(MessageFrames, RoundTripAndEmptyMessageIsOneBlank) {
  Link link(0);
  ASSERT_TRUE(link.client->WriteEncrypted(std::string_view("")));
  ASSERT_TRUE(link.client->WriteEncrypted(std::string_view("PADDING:100")));
  auto first = link.server->ReadEncrypted();
  ASSERT_TRUE(first);
  EXPECT_EQ(AsText(*first), " ");
  auto second = link.server->ReadEncrypted();
  ASSERT_TRUE(second);
  EXPECT_EQ(AsText(*second), "PADDING:100");
  EXPECT_EQ(link.server->ReadSeq(), 2u);
}

TEST(MessageFrames, LengthOutOfRangeIsRefusedBeforeThePayload) {
  for (uint32_t length : {0u, 7u, 1048577u, 0xffffffffu}) {
    Link link(0);
    link.Inject({uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
    // No payload follows: a session that tried to read it would time out instead.
    link.server_conn->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto r = link.server->ReadEncrypted();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid payload length: " + std::to_string(length) + " bytes");
  }
}

TEST(MessageFrames, ReplayedAndForgedFramesAreRefused) {
  Link link(0);
  const Bytes& key = link.keys.c2s;
  link.Inject(MessageFrame(key, 5, "first"));
  link.Inject(MessageFrame(key, 5, "again"));
  link.Inject(MessageFrame(key, 3, "older"));
  Bytes forged = MessageFrame(key, 6, "forged");
  forged.back() ^= 1;
  link.Inject(forged);
  Bytes wrong_key = MessageFrame(link.keys.s2c, 7, "reflected");
  link.Inject(wrong_key);
  link.Inject(MessageFrame(key, 9, "gap"));

  auto& s = *link.server;
  ASSERT_EQ(AsText(s.ReadEncrypted().value()), "first");
  auto r = s.ReadEncrypted();
  EXPECT_EQ(r.error().Message(), "replay attack detected: got 5, expected > 5");
  EXPECT_FALSE(r.error().Is(ErrorKind::kIntegrity));
  r = s.ReadEncrypted();
  EXPECT_EQ(r.error().Message(), "replay attack detected: got 3, expected > 5");
  r = s.ReadEncrypted();
  EXPECT_THAT(r.error().Message(), StartsWith("decryption failed (seq=6): "));
  EXPECT_TRUE(r.error().Is(ErrorKind::kIntegrity));
  EXPECT_EQ(s.ReadSeq(), 5u);
  r = s.ReadEncrypted();
  EXPECT_THAT(r.error().Message(), StartsWith("decryption failed (seq=7): "));
  ASSERT_EQ(AsText(s.ReadEncrypted().value()), "gap");
  EXPECT_EQ(s.ReadSeq(), 9u);
}

TEST(MessageFrames, DecryptRefusesShortInput) {
  Link link(0);
  auto r = link.server->Decrypt(Bytes(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "encrypted data too short: got 3 bytes, need at least 8");
}

TEST(MessageFrames, TruncatedFramesAndVanishingPeer) {
  {
    Link link(0);
    link.Inject({0, 0});
    link.client_conn->Close();
    auto r = link.server->ReadEncrypted();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("failed to read message length: "));
    EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream));
  }
  {
    Link link(0);
    Bytes frame = MessageFrame(link.keys.c2s, 1, "username");
    frame.resize(frame.size() - 5);
    link.Inject(frame);
    link.client_conn->Close();
    auto r = link.server->ReadEncrypted();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("failed to read payload of length 32: "));
    EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream));
  }
}

TEST(MessageFrames, StalledPeerTimesOutAndTheFrameCanStillArrive) {
  Link link(0);
  Bytes frame = MessageFrame(link.keys.c2s, 1, "PROTOCOL:PQ-ONLY");
  link.Inject(Bytes(frame.begin(), frame.begin() + 10));
  link.server_conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(30));
  auto r = link.server->ReadEncrypted();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_THAT(r.error().Message(), StartsWith("failed to read payload of length"));
  link.server_conn->SetReadDeadline({});
  link.Inject(Bytes(frame.begin() + 10, frame.end()));
  auto again = link.server->ReadEncrypted();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(AsText(*again), "PROTOCOL:PQ-ONLY");
}

// ---- stream mode ----

// Continues from a short handshake in both directions so that stream counters start above 0.
void Handshake(Link& link) {
  ASSERT_TRUE(link.client->WriteEncrypted(std::string_view("alice")));
  ASSERT_TRUE(link.server->ReadEncrypted());
  ASSERT_TRUE(link.server->WriteEncrypted(std::string_view("Authentication successful!\n")));
  ASSERT_TRUE(link.client->ReadEncrypted());
}

TEST(StreamMode, RoundTripsForEveryFraming) {
  const size_t sizes[] = {1, 13, 14, 15, 1022, 1023, 3000, 4096, 70000, 200000};
  for (int64_t padding : {0, 16, 32, 1024, 4096, 16384, 65536}) {
    Link link(padding);
    Handshake(link);
    for (size_t size : sizes) {
      Bytes up = Pattern(size, 1), down = Pattern(size, 2);
      std::jthread writer([&] {
        auto n = link.client->Write(up);
        EXPECT_TRUE(n && *n == size);
        auto m = link.server->Write(down);
        EXPECT_TRUE(m && *m == size);
      });
      EXPECT_EQ(ReadAll(*link.server, size, 4096), up) << padding << " " << size;
      EXPECT_EQ(ReadAll(*link.client, size, 4096), down) << padding << " " << size;
    }
    EXPECT_EQ(link.server->ReadSeq(), link.client->WriteSeq());
    EXPECT_EQ(link.server->WriteSeq(), link.client->ReadSeq());
  }
}

TEST(StreamMode, WireSizes) {
  {
    // 3000 bytes at P = 1024 leave as 1022 + 1022 + 956, each 1040 bytes on the wire.
    Link link(1024);
    ASSERT_EQ(link.server->Write(Pattern(3000)).value(), 3000u);
    Bytes wire = link.Drain(3 * 1040);
    link.ExpectNothingPending();
    EXPECT_EQ(link.server->WriteSeq(), 3u);
    link.client_conn->SetReadDeadline({});
    ASSERT_TRUE(link.server_conn->WriteAll(wire));  // hand the same bytes to the client's side
    uint8_t buf[1024];                              // room for one payload: each read shows one chunk
    for (size_t expected : {1022u, 1022u, 956u}) {
      EXPECT_EQ(link.client->Read(buf).value(), expected);
    }
  }
  {
    Link link(0);
    ASSERT_EQ(link.server->Write(Pattern(10)).value(), 10u);
    Bytes wire = link.Drain(2 + 26);
    EXPECT_EQ(wire[0], 0);
    EXPECT_EQ(wire[1], 26);
    link.ExpectNothingPending();
  }
  {
    // Empty writes send nothing.
    for (int64_t padding : {0, 1024}) {
      Link link(padding);
      EXPECT_EQ(link.server->Write({}).value(), 0u);
      link.ExpectNothingPending();
      EXPECT_EQ(link.server->WriteSeq(), 0u);
    }
  }
}

TEST(StreamMode, PayloadLargerThanTheReadBufferIsKept) {
  for (int64_t padding : {0, 1024, 16384}) {
    Link link(padding);
    Bytes data = Pattern(padding == 0 ? 10000 : static_cast<size_t>(padding - 2), 7);
    ASSERT_TRUE(link.client->Write(data));
    ASSERT_TRUE(link.client->Write(AsBytes(std::string_view("next"))));
    Bytes got = ReadAll(*link.server, data.size() + 4, 100);
    Bytes expected = data;
    expected.insert(expected.end(), {'n', 'e', 'x', 't'});
    EXPECT_EQ(got, expected) << padding;
  }
}

TEST(StreamMode, PaddedChunksThatDoNotOpen) {
  constexpr size_t P = 1024;
  Link link(P);
  const Bytes& key = link.keys.c2s;
  uint8_t buf[2048];
  auto& s = *link.server;

  link.Inject(PaddedChunk(key, 1, P, 3, "ls\r"));
  EXPECT_EQ(s.Read(buf).value(), 3u);

  link.Inject(PaddedChunk(key, 2, P, 1023, ""));
  auto r = s.Read(buf);
  EXPECT_EQ(r.error().Message(), "invalid payload length: 1023");

  link.Inject(PaddedChunk(key, 3, P, 0, ""));
  EXPECT_EQ(s.Read(buf).value(), 0u);

  // A replayed chunk meets the next counter value and does not open.
  link.Inject(PaddedChunk(key, 3, P, 0, ""));
  r = s.Read(buf);
  EXPECT_EQ(r.error().Message(), "decryption failed: decryption failed");

  Bytes flipped = PaddedChunk(key, 5, P, 2, "ok");
  flipped[100] ^= 0x40;
  link.Inject(flipped);
  r = s.Read(buf);
  EXPECT_EQ(r.error().Message(), "decryption failed: decryption failed");

  // Sealed under the server's own key (a reflected chunk).
  link.Inject(PaddedChunk(link.keys.s2c, 6, P, 2, "ok"));
  r = s.Read(buf);
  EXPECT_EQ(r.error().Message(), "decryption failed: decryption failed");

  link.Inject(PaddedChunk(key, 7, P, 2, "ok"));
  EXPECT_EQ(s.Read(buf).value(), 2u);
  EXPECT_EQ(s.ReadSeq(), 7u);
}

TEST(StreamMode, LegacyFramesThatDoNotOpen) {
  Link link(0);
  uint8_t buf[64];
  auto& s = *link.server;
  // Shorter than a tag, then zero length, then garbage of a proper length.
  link.Inject({0, 5, 1, 2, 3, 4, 5});
  auto short_frame = s.Read(buf);
  EXPECT_EQ(short_frame.error().Message(), "decryption failed: decryption failed");
  EXPECT_TRUE(short_frame.error().Is(ErrorKind::kIntegrity));
  link.Inject({0, 0});
  EXPECT_EQ(s.Read(buf).error().Message(), "decryption failed: decryption failed");
  Bytes junk = {0, 20};
  junk.resize(22, 0xaa);
  link.Inject(junk);
  EXPECT_EQ(s.Read(buf).error().Message(), "decryption failed: decryption failed");
  EXPECT_EQ(s.ReadSeq(), 3u);
  // The counters stay in step: the peer's fourth frame opens.
  Bytes sealed =
      crypto::ChaCha20Poly1305Seal(link.keys.c2s, Nonce(4), AsBytes(std::string_view("hi"))).value();
  Bytes frame = {0, uint8_t(sealed.size())};
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  link.Inject(frame);
  EXPECT_EQ(s.Read(buf).value(), 2u);
}

// A legacy chunk with no payload (just the tag) reads as 0 bytes and keeps the counters in step.
TEST(StreamMode, EmptyLegacyChunkReadsAsNothing) {
  Link link(0);
  uint8_t buf[64];
  for (auto [counter, text] : {std::pair<uint64_t, std::string_view>{1, ""}, {2, "hi"}}) {
    Bytes sealed = crypto::ChaCha20Poly1305Seal(link.keys.c2s, Nonce(counter), AsBytes(text)).value();
    Bytes frame = {0, uint8_t(sealed.size())};
    frame.insert(frame.end(), sealed.begin(), sealed.end());
    link.Inject(frame);
  }
  EXPECT_EQ(link.server->Read(buf).value(), 0u);
  EXPECT_EQ(link.server->Read(buf).value(), 2u);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 2), "hi");
}

TEST(StreamMode, EndOfStreamAndTruncation) {
  struct Case {
    int64_t padding;
    Bytes prefix;  // what the peer sends before it vanishes
    std::string error;
  };
  Bytes half_chunk(520, 1);
  std::vector<Case> cases = {
      {1024, {}, "EOF"},
      {1024, half_chunk, "EOF"},
      {0, {}, "EOF"},
      {0, {0}, "EOF"},
      {0, {0, 30, 1, 2, 3}, "failed to read ciphertext: EOF"},
  };
  for (const auto& c : cases) {
    Link link(c.padding);
    if (!c.prefix.empty()) link.Inject(c.prefix);
    link.client_conn->Close();
    uint8_t buf[64];
    auto r = link.server->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error) << c.padding << " " << c.prefix.size();
    EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream));
  }
  // Our own side closed: not an end of stream but a read failure.
  Link link(1024);
  link.server_conn->Close();
  uint8_t buf[64];
  auto r = link.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrorKind::kEndOfStream));
}

TEST(StreamMode, StalledPeerTimesOutUnchangedAndTheChunkCanStillArrive) {
  for (int64_t padding : {0, 1024}) {
    Link link(padding);
    // Split inside the length field of the legacy frame, and inside the padded chunk.
    Bytes data = Pattern(300, 3);
    ASSERT_TRUE(link.client->Write(data));
    Bytes wire = Bytes(padding == 0 ? 2 + 300 + 16 : 1040);
    ASSERT_TRUE(link.server_conn->ReadFull(wire));  // take it off the wire, then replay it in pieces
    for (size_t cut : {size_t{1}, size_t{150}}) {
      Link fresh(padding);
      fresh.Inject(Bytes(wire.begin(), wire.begin() + cut));
      fresh.server_conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(30));
      uint8_t buf[4096];
      auto r = fresh.server->Read(buf);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "i/o timeout");
      EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
      fresh.server_conn->SetReadDeadline({});
      fresh.Inject(Bytes(wire.begin() + cut, wire.end()));
      auto n = fresh.server->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(Bytes(buf, buf + *n), data);
    }
  }
}

TEST(StreamMode, ReadNowNeverWaitsAndKeepsWhatArrived) {
  for (int64_t padding : {0, 1024}) {
    SCOPED_TRACE(padding);
    Link link(padding);
    uint8_t buf[4096];
    // Nothing there yet: it says so at once.
    auto none = link.server->ReadNow(buf);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrorKind::kTimeout));
    EXPECT_FALSE(link.server->ReadBuffered());

    // A chunk in two pieces: the first piece is kept, the second completes it.
    Bytes data = Pattern(300, 5);
    ASSERT_TRUE(link.client->Write(data));
    Bytes wire(padding == 0 ? 2 + 300 + 16 : 1040);
    ASSERT_TRUE(link.server_conn->ReadFull(wire));  // off the wire, to be replayed in two pieces
    link.Inject(Bytes(wire.begin(), wire.begin() + 150));
    auto part = link.server->ReadNow(buf);
    ASSERT_FALSE(part);
    EXPECT_TRUE(part.error().Is(ErrorKind::kTimeout));
    link.Inject(Bytes(wire.begin() + 150, wire.end()));
    auto whole = link.server->ReadNow(buf);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(Bytes(buf, buf + *whole), data);

    // Payload beyond the caller's buffer is buffered: ReadNow hands it out without the connection.
    ASSERT_TRUE(link.client->Write(Pattern(1000, 9)));
    Bytes got;
    while (got.size() < 1000) {
      auto n = link.server->ReadNow(std::span(buf, 64));
      ASSERT_TRUE(n) << n.error().Message();
      got.insert(got.end(), buf, buf + *n);
      EXPECT_EQ(link.server->ReadBuffered(), got.size() < 1000);
    }
    EXPECT_EQ(got, Pattern(1000, 9));

    // The end of the stream and a closed session read as they do with Read.
    link.client_conn->Close();
    auto end = link.server->ReadNow(buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream)) << end.error().Message();
    link.server->Close();
    auto closed = link.server->ReadNow(buf);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed));
  }
}

// A quiet session gives its buffers back, but never what waits in them: a chunk half arrived, payload
// the caller has not taken. Traffic after the release flows in both directions with the counters where
// they were.
TEST(StreamMode, ReleasingIdleMemoryKeepsWhatWaits) {
  for (int64_t padding : {0, 1024, 16384}) {
    SCOPED_TRACE(padding);
    Link link(padding);
    uint8_t buf[64];
    link.server->ReleaseIdleMemory();  // before any traffic: nothing to give back

    // Payload left over from a read that took only part of it.
    ASSERT_TRUE(link.client->Write(Pattern(200, 3)));
    auto first = link.server->Read(buf);
    ASSERT_TRUE(first) << first.error().Message();
    link.server->ReleaseIdleMemory();
    Bytes got(buf, buf + *first);
    Bytes rest = ReadAll(*link.server, 200 - got.size(), 64);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, Pattern(200, 3));

    // Half a chunk on the wire, read and kept; the release; then the other half.
    ASSERT_TRUE(link.client->Write(Pattern(30, 4)));
    Bytes wire(padding == 0 ? 2 + 30 + 16 : static_cast<size_t>(padding) + 16);
    ASSERT_TRUE(link.server_conn->ReadFull(wire));
    link.Inject(Bytes(wire.begin(), wire.begin() + 10));
    auto part = link.server->ReadNow(buf);
    ASSERT_FALSE(part);
    EXPECT_TRUE(part.error().Is(ErrorKind::kTimeout));
    link.server->ReleaseIdleMemory();
    EXPECT_TRUE(link.server->HasBufferedInput());
    link.Inject(Bytes(wire.begin() + 10, wire.end()));
    EXPECT_EQ(ReadAll(*link.server, 30, 64), Pattern(30, 4));

    // Released with nothing waiting, then used again both ways (a record too).
    link.server->ReleaseIdleMemory();
    link.client->ReleaseIdleMemory();
    ASSERT_TRUE(link.server->Write(Pattern(5000, 5)));
    EXPECT_EQ(ReadAll(*link.client, 5000, 1000), Pattern(5000, 5));
    ASSERT_TRUE(link.client->Write(Pattern(40, 6)));
    EXPECT_EQ(ReadAll(*link.server, 40, 64), Pattern(40, 6));
    EXPECT_EQ(link.server->ReadSeq(), link.client->WriteSeq());
    EXPECT_EQ(link.client->ReadSeq(), link.server->WriteSeq());
  }
}

// Every short chunk carries filler of its own, whether it was made on the way (multi-chunk writes)
// or ahead of the write (after a write of one short chunk), and whatever came between: a longer
// payload, a write of several chunks, a record, an idle release. The chunks are opened here
// independently of the session.
TEST(StreamMode, EveryPaddedChunkHasFillerOfItsOwn) {
  constexpr int64_t P = 64;
  Link link(P);
  link.server->EnableControlRecords();
  auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  const std::vector<Bytes> writes = {text("a"), text("bc"), Pattern(150, 1), Pattern(30, 2), Bytes{}, text("d")};
  std::vector<std::pair<uint16_t, Bytes>> expected;  // length field and payload of each chunk sent
  for (const Bytes& w : writes) {
    if (w.empty()) {  // stands for a record, then an idle release
      ASSERT_TRUE(link.server->WriteControl(ControlType::kEof, {}));
      expected.push_back({0xFFFF, {}});
      link.server->ReleaseIdleMemory();
      continue;
    }
    ASSERT_TRUE(link.server->Write(w));
    for (size_t off = 0; off < w.size(); off += P - 2) {
      const size_t n = std::min<size_t>(P - 2, w.size() - off);
      expected.push_back({static_cast<uint16_t>(n), Bytes(w.begin() + off, w.begin() + off + n)});
    }
  }
  ASSERT_TRUE(link.server->Write(text("ef")));
  expected.push_back({2, text("ef")});
  Bytes wire = link.Drain(expected.size() * (P + 16));
  link.ExpectNothingPending();
  std::vector<Bytes> fillers;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    std::span<const uint8_t> sealed(wire.data() + i * (P + 16), P + 16);
    Bytes plain = crypto::ChaCha20Poly1305Open(link.keys.s2c, Nonce(i + 1), sealed).value();
    const uint16_t n = static_cast<uint16_t>(plain[0] << 8 | plain[1]);
    ASSERT_EQ(n, expected[i].first);
    if (n == 0xFFFF) continue;
    EXPECT_EQ(Bytes(plain.begin() + 2, plain.begin() + 2 + n), expected[i].second);
    if (n < P - 2) fillers.emplace_back(plain.begin() + 2 + n, plain.end());
  }
  for (size_t i = 0; i < fillers.size(); ++i) {
    EXPECT_NE(fillers[i], Bytes(fillers[i].size(), 0)) << i;
    for (size_t j = 0; j < i; ++j) {
      // Two fillers of different lengths may not share their last bytes either (a reused one would).
      const size_t common = std::min(fillers[i].size(), fillers[j].size());
      EXPECT_NE(Bytes(fillers[i].end() - common, fillers[i].end()), Bytes(fillers[j].end() - common, fillers[j].end()))
          << i << " " << j;
    }
  }
}

// WriteNow never waits: what the connection cannot take is kept, sealed, and leaves with FlushNow or
// ahead of the next write, in order; kept bytes that cannot leave within the write timeout end the
// session as a write that waits that long does.
TEST(StreamMode, WriteNowKeepsWhatTheConnectionCannotTakeYet) {
  constexpr size_t kBig = 4 << 20;  // more than the socket pair holds
  for (int64_t padding : {0, 1024}) {
    SCOPED_TRACE(padding);
    Link link(padding);
    const Bytes big = Pattern(kBig, 1), tail = Pattern(700, 2);
    EXPECT_FALSE(link.server->WriteBacklog());
    auto n = link.server->WriteNow(big);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, kBig);
    ASSERT_TRUE(link.server->WriteBacklog());
    EXPECT_GT(*link.server->WriteBacklog(), net::Clock::now());
    ASSERT_TRUE(link.server->FlushNow());  // nothing read yet: still kept, and no error
    EXPECT_TRUE(link.server->WriteBacklog());
    Bytes got;
    std::jthread reader([&] { got = ReadAll(*link.client, kBig + 2 * tail.size(), 65536); });
    while (link.server->WriteBacklog()) {
      ASSERT_TRUE(link.server->FlushNow());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(link.server->WriteNow(tail));
    ASSERT_TRUE(link.server->Write(tail));  // after whatever WriteNow kept
    reader.join();
    Bytes want = big;
    want.insert(want.end(), tail.begin(), tail.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, want);

    link.server->SetWriteTimeout(std::chrono::milliseconds(20));
    ASSERT_TRUE(link.server->WriteNow(big));
    ASSERT_TRUE(link.server->WriteBacklog());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto late = link.server->FlushNow();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout)) << late.error().Message();
    EXPECT_FALSE(link.server->WriteBacklog());
    auto after = link.server->WriteNow(tail);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(ErrorKind::kClosed)) << after.error().Message();
  }
}

TEST(StreamMode, ConcurrentWritersDoNotInterleave) {
  constexpr int kThreads = 4, kWrites = 50;
  constexpr size_t kSize = 3000;  // three padded chunks per write at P = 1024
  for (int64_t padding : {0, 1024}) {
    Link link(padding);
    Handshake(link);
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          Bytes data(kSize, static_cast<uint8_t>('A' + t));
          for (int i = 0; i < kWrites; ++i) {
            auto n = link.server->Write(data);
            EXPECT_TRUE(n && *n == kSize);
          }
        });
      }
      Bytes got = ReadAll(*link.client, kThreads * kWrites * kSize, 4096);
      ASSERT_EQ(got.size(), kThreads * kWrites * kSize);
      int per_thread[kThreads] = {};
      for (size_t at = 0; at < got.size(); at += kSize) {
        const uint8_t who = got[at];
        ASSERT_GE(who, 'A');
        ASSERT_LT(who, 'A' + kThreads);
        ++per_thread[who - 'A'];
        for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(got[at + i], who) << "write split at " << at + i;
      }
      for (int count : per_thread) EXPECT_EQ(count, kWrites);
    }
  }
}

// ---- close ----

TEST(EncryptedSession, CloseWipesKeysWakesTheReaderAndIsIdempotent) {
  Link link(1024);
  std::jthread reader([&] {
    uint8_t buf[64];
    auto r = link.server->Read(buf);
    EXPECT_FALSE(r);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the reader block (not required)
  link.server->Close();
  reader.join();
  EXPECT_FALSE(link.server->HasKeys());
  EXPECT_TRUE(link.server_conn->IsClosed());
  link.server->Close();
  EXPECT_FALSE(link.server->HasKeys());

  auto w = link.server->Write(Pattern(10));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "session closed");
  EXPECT_FALSE(link.server->Encrypt(Pattern(10)));
  // The peer sees the connection end.
  uint8_t buf[64];
  EXPECT_TRUE(link.client->Read(buf).error().Is(ErrorKind::kEndOfStream));
}

}  // namespace
}  // namespace nurv::channel

namespace nurv::channel {
namespace {

// A chunk towards the server with the given plaintext, in either framing (padded plaintexts are
// zero-filled to P).
Bytes RawChunk(const Bytes& key, uint64_t counter, int64_t padding, Bytes plain) {
  if (padding > 0) plain.resize(static_cast<size_t>(padding), 0);
  Bytes sealed = crypto::ChaCha20Poly1305Seal(key, Nonce(counter), plain).value();
  if (padding > 0) return sealed;
  Bytes frame = {uint8_t(sealed.size() >> 8), uint8_t(sealed.size())};
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

// The plaintext of a data chunk or a control chunk as a peer written from the wire layout builds it.
Bytes DataPlain(int64_t padding, std::string_view payload) {
  Bytes p;
  if (padding > 0)
    p = {uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  else
    p = {0x00};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
Bytes ControlPlain(int64_t padding, uint8_t type, uint16_t b, const Bytes& body) {
  Bytes p = padding > 0 ? Bytes{0xFF, 0xFF} : Bytes{0x01};
  p.insert(p.end(), {type, uint8_t(b >> 8), uint8_t(b)});
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

struct Received {
  std::vector<std::pair<uint8_t, Bytes>> records;
  void Attach(EncryptedSession& s) {
    s.SetControlHandler([this](uint8_t t, std::span<const uint8_t> b) {
      records.emplace_back(t, Bytes(b.begin(), b.end()));
    });
  }
};

TEST(ControlRecords, ChunksFromAPeerAreSortedIntoDataAndRecords) {
  for (int64_t padding : {0, 64, 1024}) {
    SCOPED_TRACE(padding);
    Link link(padding);
    link.server->EnableControlRecords();
    Received got;
    got.Attach(*link.server);
    uint8_t buf[2048];
    auto& s = *link.server;
    const Bytes& key = link.keys.c2s;
    uint64_t counter = 0;
    auto inject = [&](Bytes plain) { link.Inject(RawChunk(key, ++counter, padding, std::move(plain))); };

    inject(DataPlain(padding, "ls\r"));
    ASSERT_EQ(s.Read(buf).value(), 3u);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 3), "ls\r");
    inject(ControlPlain(padding, 1, 4, {0, 50, 0, 132}));
    EXPECT_EQ(s.Read(buf).value(), 0u);
    inject(ControlPlain(padding, 2, 0, {}));
    EXPECT_EQ(s.Read(buf).value(), 0u);
    // Unknown types reach the handler, which ignores them; the stream goes on.
    inject(ControlPlain(padding, 77, 1, {9}));
    EXPECT_EQ(s.Read(buf).value(), 0u);
    ASSERT_EQ(got.records.size(), 3u);
    EXPECT_EQ(got.records[0], (std::pair<uint8_t, Bytes>{1, {0, 50, 0, 132}}));
    EXPECT_EQ(got.records[1], (std::pair<uint8_t, Bytes>{2, {}}));
    EXPECT_EQ(got.records[2].first, 77);

    // A body length beyond the chunk is a stream error.
    const uint16_t beyond = padding > 0 ? static_cast<uint16_t>(padding - 4) : 9;
    inject(ControlPlain(padding, 4, beyond, {1, 2}));
    auto r = s.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("beyond the chunk"));
    EXPECT_EQ(got.records.size(), 3u);
  }
}

TEST(ControlRecords, LegacyChunksMustNameTheirKind) {
  struct Case {
    const char* name;
    Bytes plain;
    const char* error;
  } cases[] = {
      {"empty", {}, "chunk without its kind byte"},
      {"unknown kind", {0x02, 'x'}, "unknown chunk kind 2"},
      {"bytes after the record", {0x01, 0x02, 0x00, 0x00, 0xEE}, "bytes after a control record"},
      {"header cut short", {0x01, 0x01, 0x00}, "truncated header"},
  };
  for (const auto& c : cases) {
    Link link(0);
    link.server->EnableControlRecords();
    uint8_t buf[64];
    link.Inject(RawChunk(link.keys.c2s, 1, 0, c.plain));
    auto r = link.server->Read(buf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
  }
}

// What one end writes the other reads back: data intact between records, long standard error split
// into records that each fit a chunk, and the counters in step.
TEST(ControlRecords, WrittenRecordsAndDataRoundTrip) {
  for (int64_t padding : {0, 16, 1024, 65536}) {
    SCOPED_TRACE(padding);
    Link link(padding);
    link.server->EnableControlRecords();
    link.client->EnableControlRecords();
    Received got;
    got.Attach(*link.client);
    const Bytes data = Pattern(150000, 3), err = Pattern(70000, 5);
    std::jthread writer([&] {
      EXPECT_TRUE(link.server->Write(data));
      EXPECT_TRUE(link.server->WriteControl(ControlType::kStderr, err));
      EXPECT_TRUE(link.server->Write(data));
      EXPECT_TRUE(link.server->WriteControl(ControlType::kExit, ExitBody(-3)));
      // A record that is not standard error must fit one chunk.
      EXPECT_FALSE(link.server->WriteControl(ControlType::kWindow, Bytes(70000)));
      link.server_conn->CloseWrite().value();
    });
    Bytes all = ReadAll(*link.client, 2 * data.size(), 65536);
    uint8_t byte;
    auto end = link.client->Read(std::span(&byte, 1));
    while (end && *end == 0) end = link.client->Read(std::span(&byte, 1));  // records read as nothing
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_EQ(all, twice);
    Bytes stderr_bytes;
    std::optional<int32_t> status;
    for (auto& [type, body] : got.records) {
      if (type == static_cast<uint8_t>(ControlType::kStderr))
        stderr_bytes.insert(stderr_bytes.end(), body.begin(), body.end());
      if (type == static_cast<uint8_t>(ControlType::kExit)) status = ParseExitBody(body);
    }
    EXPECT_EQ(stderr_bytes, err);
    EXPECT_EQ(status, -3);
    EXPECT_EQ(got.records.back().first, static_cast<uint8_t>(ControlType::kExit));
  }
}

TEST(ControlRecords, RefusedUntilEnabled) {
  Link link(1024);
  EXPECT_FALSE(link.server->WriteControl(ControlType::kExit, ExitBody(0)));
  // Without control records a length field of 0xFFFF stays what it was: a bad data length.
  link.Inject(RawChunk(link.keys.c2s, 1, 1024, ControlPlain(1024, 2, 0, {})));
  uint8_t buf[64];
  EXPECT_EQ(link.server->Read(buf).error().Message(), "invalid payload length: 65535");
}

}  // namespace
}  // namespace nurv::channel

namespace nurv::channel {
namespace {

// Chunks that arrived together reach one read when its buffer has room for them, but never past a
// record (an EOF must not overtake the data before it) and never past a chunk that does not open,
// which fails the read after the data before it.
TEST(StreamMode, ChunksThatArrivedTogetherReachOneReadUpToARecordOrAFault) {
  for (int64_t padding : {0, 1024}) {
    SCOPED_TRACE(padding);
    Link link(padding);
    link.server->EnableControlRecords();
    Received got;
    got.Attach(*link.server);
    const Bytes& key = link.keys.c2s;
    Bytes wire;
    uint64_t counter = 0;
    auto add = [&](const Bytes& k, Bytes plain) {
      Bytes c = RawChunk(k, ++counter, padding, std::move(plain));
      wire.insert(wire.end(), c.begin(), c.end());
    };
    add(key, DataPlain(padding, "ab"));
    add(key, DataPlain(padding, "cd"));
    add(key, ControlPlain(padding, 2, 0, {}));  // EOF
    add(key, DataPlain(padding, "ef"));
    add(link.keys.s2c, DataPlain(padding, "xx"));  // sealed under the wrong key
    add(key, DataPlain(padding, "gh"));
    link.Inject(wire);

    uint8_t buf[4096];
    auto& s = *link.server;
    ASSERT_EQ(s.Read(buf).value(), 4u);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 4), "abcd");
    EXPECT_TRUE(got.records.empty());
    EXPECT_EQ(s.Read(buf).value(), 0u);
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(got.records[0].first, 2);
    ASSERT_EQ(s.Read(buf).value(), 2u);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 2), "ef");
    EXPECT_EQ(s.Read(buf).error().Message(), "decryption failed: decryption failed");
    // The counters stay in step.
    ASSERT_EQ(s.Read(buf).value(), 2u);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 2), "gh");
    EXPECT_EQ(s.ReadSeq(), counter);
  }
}

}  // namespace
}  // namespace nurv::channel

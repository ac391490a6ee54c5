/*
 * Pins down the exact bytes of an audit record: encoding, hash, integrity MAC and timestamp text.
 * Stored vector lines are decoded, encoded again and compared, and one is also built from plain
 * values, so an error that decoder and encoder share cannot hide. The remaining tests cover empty
 * members, escapes, time offsets and rejected input.
 */
#include "audit/record.h"

#include <gtest/gtest.h>


#include "base/encoding.h"
#include "base/json.h"
#include "testutil/vectors.h"

namespace nurv::audit {
namespace {

json::Doc LoadVectors() { return testutil::LoadVectors("audit.json"); }

// Each vector line is rebuilt from its decoded members, so the test checks the encoder (member order,
// omitted members, field sorting, escapes, numbers), the hash and the integrity MAC byte for byte.
TEST(AuditRecord, ReproducesVectors) {
  json::Doc v = LoadVectors();
  auto key = HexDecode(v["integrity_key_hex"].get<std::string>());
  ASSERT_TRUE(key);
  std::string prev = "0";
  ASSERT_EQ(v["records"].size(), 3u);
  for (const auto& rec : v["records"]) {
    std::string line = rec["line"].get<std::string>();
    auto r = DecodeRecord(line);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->prev_hash, prev);
    EXPECT_EQ(r->prev_hash, rec["prev_hash"].get<std::string>());
    EXPECT_EQ(EncodeRecord(*r) + "\n", line);
    EXPECT_EQ(RecordHash(*r), rec["hash"].get<std::string>());
    EXPECT_EQ(r->hash, rec["hash"].get<std::string>());
    // The stored line ends with its newline, and the MAC covers it, just as the logger's integrity
    // file expects.
    EXPECT_EQ(HmacSha3Hex(*key, line), rec["integrity_hmac_sha3_256"].get<std::string>());
    prev = r->hash;
  }
}

TEST(AuditRecord, BuildsVectorLineFromValues) {
  // The third vector record, built from plain values: "<", ">" and "&" escaped, session_id present,
  // severity/trace present, fields sorted although inserted out of order.
  ChainedLogEntry r;
  r.entry.timestamp = FormatTimestamp(1797760802000000000LL, 0);  // 10:00:02Z
  r.entry.event_type = "SESSION_START";
  r.entry.severity = "INFO";
  r.entry.fields = {{"username", "a<b>&c"}, {"sessionID", "18f3"}, {"ip", "2001:db8::1"}};
  r.entry.trace_id = "00112233445566778899aabbccddeeff";
  r.entry.session_id = "18f3";
  r.prev_hash = "95024c178dd19f47bebcede8f7c855cdba1cff32088f0b34a48b8f322e3884d3";
  // An hour earlier than the timestamp above, so the two times cannot be mixed up unnoticed.
  r.chain_time = 1797757202000000001LL;
  // Computed last, when the other members are final; the comparison with the vector line then
  // checks the hash as well.
  r.hash = RecordHash(r);
  json::Doc v = LoadVectors();
  EXPECT_EQ(EncodeRecord(r) + "\n", v["records"][2]["line"].get<std::string>());
}

TEST(AuditRecord, OmitsEmptyMembersAndEscapes) {
  ChainedLogEntry r;
  r.entry.timestamp = "t";
  r.entry.event_type = "SYSTEM";
  r.entry.fields = {{"b", "x\x01\xff\u2028"}, {"B", "\"\\\n"}};
  r.prev_hash = "0";
  r.chain_time = -5;
  EXPECT_EQ(EncodeRecord(r),
            R"({"entry":{"timestamp":"t","event_type":"SYSTEM","fields":{"B":"\"\\\n","b":"x\u0001)"
            "\xEF\xBF\xBD"
            R"(\u2028"}},"prev_hash":"0","hash":"","chain_time":-5})");
  r.entry.fields.clear();
  EXPECT_NE(EncodeRecord(r).find(R"("fields":{})"), std::string::npos);
}

TEST(AuditRecord, TimestampFormat) {
  // The offset is in seconds: -5 * 3600 - 30 * 60 turns 09:00:02Z into 03:30:02-05:30. Trailing
  // zeros of the fraction are dropped, so 1000ns prints as .000001 and a whole second has no
  // fraction. -1 must round down to the previous second, giving .999999999 and not a negative
  // fraction.
  struct Case {
    int64_t ns;
    int offset;
    const char* want;
  } cases[] = {
      {1797757200500000000LL, 3600, "2026-12-20T10:00:00.5+01:00"},
      {1797757201123456789LL, 3600, "2026-12-20T10:00:01.123456789+01:00"},
      {1797757202000000000LL, 0, "2026-12-20T09:00:02Z"},
      {1797757202000001000LL, -5 * 3600 - 30 * 60, "2026-12-20T03:30:02.000001-05:30"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.ns, c.offset), c.want);
}

TEST(AuditRecord, DecodeRejectsWrongTypes) {
  EXPECT_FALSE(DecodeRecord("not json"));
  EXPECT_FALSE(DecodeRecord("[1]"));
  EXPECT_FALSE(DecodeRecord(R"({"hash":5})"));
  // Field values must be strings; a number is refused, not converted. Absent members are no error,
  // as the last case decodes with nothing but a hash.
  EXPECT_FALSE(DecodeRecord(R"({"entry":{"fields":{"a":1}}})"));
  auto r = DecodeRecord(R"({"HASH":"ab"})");  // keys match without regard to case
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hash, "ab");
}

TEST(AuditRecord, HmacAcceptsEmptyKey) {
  // 64 hex digits are the 32 bytes of a SHA3-256 result.
  EXPECT_EQ(HmacSha3Hex({}, "x").size(), 64u);
  EXPECT_EQ(Sha3Hex(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

}  // namespace
}  // namespace nurv::audit

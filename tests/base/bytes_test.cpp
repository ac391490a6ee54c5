/*
 * Tests big-endian reading and writing of integers and raw bytes. A reader walks a fixed buffer
 * and must keep its position when a read asks for more than is left; a writer's output is then
 * read back with the same widths in the same order. The raw load and store functions are checked
 * for the same byte order.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace nurv {
namespace {

TEST(ByteReader, BigEndianFieldsThenShortInputLeavesThePositionAlone) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                      0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0xaa, 0xbb};
  ByteReader r(data);
  EXPECT_EQ(r.ReadU8().value(), 0x01);
  EXPECT_EQ(r.ReadU16().value(), 0x0203);
  EXPECT_EQ(r.ReadU32().value(), 0x04050607u);
  EXPECT_EQ(r.ReadU64().value(), 0x08090a0b0c0d0e0full);
  // 1 + 2 + 4 + 8 bytes are consumed, so 4 of the 19 remain and the 8-byte read below has to fail.
  EXPECT_EQ(r.remaining(), 4u);

  auto too_long = r.ReadU64();
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(too_long.error().Message(), "short input: need 8 bytes, have 4");
  EXPECT_FALSE(r.ReadBytes(5));
  EXPECT_EQ(r.remaining(), 4u);  // failed reads take nothing

  auto two = r.ReadBytes(2).value();
  EXPECT_EQ(Bytes(two.begin(), two.end()), (Bytes{0x10, 0x11}));
  EXPECT_EQ(r.ReadU16().value(), 0xaabb);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.ReadU8());
  EXPECT_TRUE(r.ReadBytes(0));  // nothing asked, nothing missing
}

TEST(ByteWriter, WritesWhatTheReaderReads) {
  const Bytes blob = {9, 8, 7};
  ByteWriter w;
  w.PutU8(0xfe).PutU16(0xbeef).PutU32(0xdeadbeef).PutU64(0x0123456789abcdefull).PutBytes(blob);
  EXPECT_EQ(w.size(), 1u + 2 + 4 + 8 + 3);
  EXPECT_EQ(w.bytes()[1], 0xbe);  // most significant byte first
  const Bytes out = w.Take();
  ByteReader r(out);
  EXPECT_EQ(r.ReadU8().value(), 0xfe);
  EXPECT_EQ(r.ReadU16().value(), 0xbeef);
  EXPECT_EQ(r.ReadU32().value(), 0xdeadbeefu);
  EXPECT_EQ(r.ReadU64().value(), 0x0123456789abcdefull);
  auto rest = r.ReadBytes(3).value();
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), blob);
  EXPECT_TRUE(r.empty());

  uint8_t raw[8];
  StoreBe64(raw, 0x0123456789abcdefull);
  EXPECT_EQ(LoadBe64(raw), 0x0123456789abcdefull);
  EXPECT_EQ(LoadBe32(raw), 0x01234567u);
  // Offset 6 reaches the last two of the eight bytes, 0xcd and 0xef.
  EXPECT_EQ(LoadBe16(raw + 6), 0xcdef);
}

}  // namespace
}  // namespace nurv

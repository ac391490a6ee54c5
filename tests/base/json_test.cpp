#include "base/json.h"

#include <gtest/gtest.h>

namespace nurv::json {
namespace {

TEST(JsonWriter, IndentedKeepsOrderAndEscapes) {
  Value v = Value::object();
  v["zeta"] = "<a>&b\u2028\u2029";
  v["alpha"] = 1;
  v["list"] = Value::array({"x", true});
  v["empty"] = Value::array();
  v["obj"] = Value::object();
  v["nested"] = Value::object({{"k", nullptr}});
  EXPECT_EQ(WriteIndented(v),
            "{\n"
            "  \"zeta\": \"\\u003ca\\u003e\\u0026b\\u2028\\u2029\",\n"
            "  \"alpha\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    true\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, CompactControlBytesAndInvalidUtf8) {
  Value v = Value::object();
  v["s"] = std::string("\"\\\b\f\n\r\t\x01\x1f") + "é" + "\xff";
  EXPECT_EQ(WriteCompact(v), "{\"s\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001fé\xEF\xBF\xBD\"}");
}

TEST(JsonReader, CaseInsensitiveKeysMissingAndNull) {
  auto doc = Parse(R"({"Port": 22, "NAME": "x", "other": 1, "flag": null})");
  ASSERT_TRUE(doc);
  ObjectReader r(*doc, "settings.server");
  int port = 0;
  std::string name;
  bool flag = true;
  std::string missing = "kept";
  ASSERT_TRUE(r.Get("port", port));
  ASSERT_TRUE(r.Get("name", name));
  ASSERT_TRUE(r.Get("flag", flag));
  ASSERT_TRUE(r.Get("missing", missing));
  EXPECT_EQ(port, 22);
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(flag);
  EXPECT_EQ(missing, "kept");
}

TEST(JsonReader, WrongTypesFail) {
  auto doc = Parse(R"({"a": "22", "b": 1.5, "c": -1, "d": 256, "e": 70000, "f": 1.0, "g": [1]})");
  ASSERT_TRUE(doc);
  ObjectReader r(*doc, "settings.server");
  int i = 0;
  uint32_t u = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  std::vector<std::string> list;
  auto a = r.Get("a", i);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "json: cannot unmarshal string into field settings.server.a of type int");
  EXPECT_FALSE(r.Get("b", i));
  EXPECT_FALSE(r.Get("c", u));
  EXPECT_FALSE(r.Get("d", u8));
  EXPECT_FALSE(r.Get("e", u16));
  EXPECT_FALSE(r.Get("f", i));
  EXPECT_FALSE(r.Get("g", list));
  EXPECT_TRUE(r.Get("c", i));
  EXPECT_EQ(i, -1);
}

TEST(JsonReader, MalformedDocumentFails) {
  EXPECT_FALSE(Parse("{\"a\": "));
  EXPECT_FALSE(Parse("not json"));
}

// Nesting beyond 10000 levels is refused before anything recursive (copies, the writer) sees it: a
// settings file with 200000 nested arrays in auth.allow_clients used to overflow the stack.
TEST(JsonReader, NestingDeeperThanTheLimitIsRefused) {
  const std::string deep =
      "{\"auth\": {\"allow_clients\": [" + std::string(200000, '[') + std::string(200000, ']') + "]}}";
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: exceeded max depth");
  // The limit counts brackets outside strings only.
  const std::string at_limit = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Parse(at_limit));
  EXPECT_FALSE(Parse("[" + at_limit + "]"));
  EXPECT_TRUE(Parse("[\"" + std::string(20000, '[') + "\\\"\", [[[]]]]"));
}

// The reader reports a number beyond double's range as out_of_range, not parse_error; it must come
// back as an error, not end the process.
TEST(JsonReader, NumberOutOfRangeFailsWithoutThrowing) {
  auto r = Parse("{\"server\": {\"idle_timeout_minutes\": 1e073741824}}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
}

}  // namespace

// One list reader for the settings' int64 lists and the TPM section's int lists: null reads as 0, and
// each element must be an integer in the target's range.
TEST(JsonReader, IntegerLists) {
  auto doc = Parse(R"({"ok": [1, null, -3], "big": [2147483648], "frac": [1.5], "text": ["1"], "one": 7})");
  ASSERT_TRUE(doc);
  ObjectReader r(*doc, "tpm");
  std::vector<int> ints;
  std::vector<int64_t> wide;
  ASSERT_TRUE(r.GetIntList("ok", ints));
  EXPECT_EQ(ints, (std::vector<int>{1, 0, -3}));
  ASSERT_TRUE(r.GetIntList("big", wide));
  EXPECT_EQ(wide, (std::vector<int64_t>{2147483648}));
  for (const char* key : {"big", "frac", "text", "one"}) {
    std::vector<int> kept{9};
    EXPECT_FALSE(r.GetIntList(key, kept)) << key;
    EXPECT_EQ(kept, (std::vector<int>{9})) << key;  // a failed read leaves the old value
  }
  EXPECT_TRUE(r.GetIntList("missing", ints));
}

TEST(JsonReader, ParseObjectTakesAnObjectOrNull) {
  EXPECT_TRUE(ParseObject("{}", "banner.BannerConfig"));
  EXPECT_TRUE(ParseObject("null", "banner.BannerConfig"));
  auto r = ParseObject("[1]", "banner.BannerConfig");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal array into value of type banner.BannerConfig");
}

}  // namespace nurv::json

// The record tables: what the writer leaves out, what the reader accepts, the first error, and the
// secret copies.
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace nurv::rec_test {

struct Inner {
  std::string name;
  Bytes blob;
};

struct Outer {
  int64_t count = 0;
  std::string note;
  bool flag = false;
  Bytes key;
  std::optional<Bytes> pinned;
  std::vector<std::string> words;
  std::vector<int> numbers;
  std::vector<Inner> items;
};

inline auto RecordTable(std::type_identity<Inner>) {
  return json::MakeTable<Inner>("Inner", json::F("name", &Inner::name), json::F("blob", &Inner::blob));
}

inline auto RecordTable(std::type_identity<Outer>) {
  using json::F;
  using enum json::Presence;
  constexpr auto kSecret = json::Secrecy::kSecret;
  return json::MakeTable<Outer>("Outer", F("count", &Outer::count), F("note", &Outer::note, kOmitEmpty),
                                F("flag", &Outer::flag, kOmitEmpty), F("key", &Outer::key, kAlways, kSecret),
                                F("pinned", &Outer::pinned, kOmitEmpty), F("words", &Outer::words, kAlways, kSecret),
                                F("numbers", &Outer::numbers, kOmitEmpty), F("items", &Outer::items, kOmitEmpty));
}

TEST(JsonRecord, EmptyMembersAndTableOrder) {
  EXPECT_EQ(json::Encode(Outer{}), "{\n  \"count\": 0,\n  \"key\": null,\n  \"words\": []\n}");
  Outer o;
  o.count = 3;
  o.note = "n";
  o.flag = true;
  o.key = {1, 2};
  o.pinned = Bytes{};  // present, though empty
  o.numbers = {4};
  o.items = {Inner{"a", {}}};
  EXPECT_EQ(json::WriteCompact(json::EncodeValue(o)),
            R"({"count":3,"note":"n","flag":true,"key":"AQI=","pinned":"","words":[],"numbers":[4],)"
            R"("items":[{"name":"a","blob":null}]})");
}

TEST(JsonRecord, ReadingRulesAndFirstError) {
  auto r = json::Decode<Outer>(R"({"COUNT": 2, "Items": [null, {"NAME": "x", "blob": "AQ=="}], "extra": 1})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->count, 2);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].name, "");
  EXPECT_EQ(r->items[1].name, "x");
  EXPECT_EQ(r->items[1].blob, Bytes{1});
  EXPECT_FALSE(r->pinned);
  EXPECT_TRUE(json::Decode<Outer>("null").value().items.empty());

  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type Outer"},
      {R"({"count": "1", "note": 5})", "json: cannot unmarshal string into field Outer.count of type int64"},
      {R"({"items": [7]})", "json: cannot unmarshal number 7 into field Outer.items of type Inner"},
      {R"({"items": {}})", "json: cannot unmarshal object into field Outer.items of type []Inner"},
      {R"({"items": [{"blob": 1}]})", "json: cannot unmarshal number 1 into field Outer.items.blob of type []uint8"},
      {R"({"pinned": "a!=="})", "pinned: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto got = json::Decode<Outer>(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

TEST(JsonRecord, SecretCopiesAreWipedAfterDecodingWhateverTheOutcome) {
  for (const char* text : {R"({"Key": "AQI=", "words": ["w1", "w2"], "note": "kept"})",
                           R"({"Key": "AQI=", "words": ["w1", "w2"], "note": "kept", "items": 3})"}) {
    auto doc = json::Doc::parse(text);
    Outer o;
    (void)json::DecodeDoc(doc, "Outer", o);
    EXPECT_EQ(doc["Key"], "") << text;
    EXPECT_EQ(doc["words"], json::Doc::array({"", ""})) << text;
    EXPECT_EQ(doc["note"], "kept") << text;
  }
}

}  // namespace nurv::rec_test

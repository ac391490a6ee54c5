/*
 * Turns audit records into single JSON lines and back, and makes the hashes and time texts that go
 * with them. EncodeRecord is the base: RecordHash digests its output, and the directory check
 * decodes a line, encodes it again and compares the bytes. A change to member order or to what is
 * left out therefore makes records already on disk fail that check. The functions share no state.
 */
#include "audit/record.h"

#include <fmt/format.h>
#include <time.h>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"

namespace nurv::audit {

std::string EncodeRecord(const ChainedLogEntry& record) {
  const LogEntry& e = record.entry;
  json::Value entry = json::Value::object();
  entry["timestamp"] = e.timestamp;
  entry["event_type"] = e.event_type;
  // Only the optional members are dropped when empty; "fields" is written even as {}. A line with
  // an explicit empty severity would decode to the same record but encode differently, so the
  // check rejects it.
  if (!e.severity.empty()) entry["severity"] = e.severity;
  json::Value fields = json::Value::object();
  for (const auto& [k, v] : e.fields) fields[k] = v;  // std::map order: bytes, ascending
  entry["fields"] = std::move(fields);
  if (!e.trace_id.empty()) entry["trace_id"] = e.trace_id;
  if (!e.session_id.empty()) entry["session_id"] = e.session_id;
  json::Value v = json::Value::object();
  v["entry"] = std::move(entry);
  v["prev_hash"] = record.prev_hash;
  v["hash"] = record.hash;
  v["chain_time"] = record.chain_time;
  return json::WriteCompact(v);
}

std::string RecordHash(const ChainedLogEntry& record) {
  // The hash is emptied in a copy, so the result is the same before and after the caller stores it
  // in the record.
  ChainedLogEntry copy = record;
  copy.hash.clear();
  return Sha3Hex(EncodeRecord(copy));
}

Result<ChainedLogEntry> DecodeRecord(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto doc = json::Parse(line);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: cannot unmarshal " + json::TypeName(*doc) + " into record");
  ChainedLogEntry r;
  json::ObjectReader top(*doc, "ChainedLogEntry");
  if (auto st = top.Get("prev_hash", r.prev_hash); !st) return Fail(st.error());
  if (auto st = top.Get("hash", r.hash); !st) return Fail(st.error());
  if (auto st = top.Get("chain_time", r.chain_time); !st) return Fail(st.error());
  if (const json::Doc* entry = top.Find("entry")) {
    if (!entry->is_object()) return Fail(top.TypeError("entry", *entry, "audit.LogEntry"));
    json::ObjectReader er(*entry, "ChainedLogEntry.entry");
    LogEntry& e = r.entry;
    for (auto [key, out] : {std::pair{"timestamp", &e.timestamp}, std::pair{"event_type", &e.event_type},
                            std::pair{"severity", &e.severity}, std::pair{"trace_id", &e.trace_id},
                            std::pair{"session_id", &e.session_id}}) {
      if (auto st = er.Get(key, *out); !st) return Fail(st.error());
    }
    if (const json::Doc* fields = er.Find("fields")) {
      if (!fields->is_object()) return Fail(er.TypeError("fields", *fields, "map[string]string"));
      for (auto it = fields->begin(); it != fields->end(); ++it) {
        // A null value keeps its key with empty text. Encoding then gives "" instead of null, so
        // such a line decodes but does not pass the byte comparison.
        if (it->is_null()) {
          e.fields[it.key()] = "";
        } else if (it->is_string()) {
          e.fields[it.key()] = it->get<std::string>();
        } else {
          return Fail("json: cannot unmarshal " + json::TypeName(*it) + " into field " + er.where() +
                      ".fields of type string");
        }
      }
    }
  }
  return r;
}

std::string FormatTimestamp(int64_t unix_nanos, int utc_offset_seconds) {
  using namespace std::chrono;
  int64_t secs = unix_nanos / 1'000'000'000;
  int64_t frac = unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t local = secs + utc_offset_seconds;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // The same borrow for days: local -1 becomes day -1 with rem 86399, which is
  // 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                rem / 3600, rem / 60 % 60, rem % 60);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", then ".005". The
    // trimming loop ends because frac is not zero.
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (utc_offset_seconds == 0) {
    out += "Z";
  } else {
    int z = utc_offset_seconds / 60;
    char sign = '+';
    // The sign is split off first so that the quotient and remainder are not negative: -19800
    // seconds gives z = 330 and "-05:30".
    if (z < 0) {
      sign = '-';
      z = -z;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, z / 60, z % 60);
  }
  return out;
}

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point t) {
  int64_t ns = UnixNanos(t);
  // Rounds down as FormatTimestamp does, so the zone offset is looked up for the second that
  // contains t, with daylight saving as it applied then.
  time_t secs = static_cast<time_t>(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
  tm local{};
  localtime_r(&secs, &local);
  return FormatTimestamp(ns, static_cast<int>(local.tm_gmtoff));
}

std::string Sha3Hex(std::string_view data) { return HexEncode(crypto::Sha3_256(AsBytes(data))); }

// The line feed counts as part of data when a record line is authenticated; CheckMac passes it
// included.
std::string HmacSha3Hex(std::span<const uint8_t> key, std::string_view data) {
  return HexEncode(crypto::HmacSha3_256(key, AsBytes(data)));
}

}  // namespace nurv::audit

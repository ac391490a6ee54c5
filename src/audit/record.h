// The audit record and its byte-exact encoding, on which the hash chain and the integrity lines depend.
//
// A record is one compact JSON line:
//   {"entry":{"timestamp":..,"event_type":..,"severity":..,"fields":{..},"trace_id":..,"session_id":..},
//    "prev_hash":..,"hash":..,"chain_time":N}
// with "severity", "trace_id" and "session_id" left out when empty and the members of "fields" sorted
// by name in byte order. A record's hash is the SHA3-256 (lowercase hex) of its line, without the line
// feed, in which the value of "hash" is the empty string. Its integrity line is "<time> <mac>\n", the
// mac being HMAC-SHA3-256 under the integrity key of the line with its line feed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nurv::audit {

struct LogEntry {
  std::string timestamp;
  std::string event_type;
  std::string severity;
  std::map<std::string, std::string> fields;  // std::map keeps byte order, as the encoding needs
  std::string trace_id;
  std::string session_id;
};

struct ChainedLogEntry {
  LogEntry entry;
  std::string prev_hash;
  std::string hash;
  int64_t chain_time = 0;  // nanoseconds since the Unix epoch
};

// The compact JSON text of a record, without a line feed.
std::string EncodeRecord(const ChainedLogEntry& record);
// The hash of a record: SHA3-256 of its encoding with "hash" emptied.
std::string RecordHash(const ChainedLogEntry& record);
// Parses one line (with or without its line feed). Strict: every member must have its JSON type;
// unknown members are ignored.
Result<ChainedLogEntry> DecodeRecord(std::string_view line);

// RFC 3339 with nanoseconds, trailing zeros of the fraction (and a bare point) dropped, zone as "Z"
// for offset zero or as ±hh:mm: "2026-12-20T10:00:00.5+01:00".
std::string FormatTimestamp(int64_t unix_nanos, int utc_offset_seconds);
// The same for a time in the local time zone.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point t);
int64_t UnixNanos(std::chrono::system_clock::time_point t);

// Lowercase hexadecimal SHA3-256 of data.
std::string Sha3Hex(std::string_view data);
// Lowercase hexadecimal HMAC-SHA3-256 of data under key.
std::string HmacSha3Hex(std::span<const uint8_t> key, std::string_view data);

}  // namespace nurv::audit

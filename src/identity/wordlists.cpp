/*
 * Checks three word-list texts against a JSON checksum record and keeps the words of the first run
 * that passes. Loading and re-checking share ParseAndCheckLocked, which parses the record, stores
 * it in g_record and runs loadAndVerify on each list; loadAndVerifyAll then publishes the result,
 * while VerifyWordlists drops it. Both take g_mu exclusively, and GetWordlistInfo takes it shared.
 * The accessors return references without locking, which works because the vectors are filled
 * once, before other threads start.
 */
#include "identity/wordlists.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "identity/wordlist_data.h"
#include "identity/words.h"

namespace nurv::identity {
namespace {

// Module state. The lock serialises loading and re-checking against GetWordlistInfo; the published
// lists themselves are written once before other threads exist and then read without it.
std::shared_mutex g_mu;
Checksums g_record;
std::vector<std::string> g_first, g_last, g_fingerprint;
bool g_published = false;

// A missing key is not an error here: the entry keeps its defaults, and the list then fails in
// loadAndVerify, because an empty checksum can't equal a SHA3-512 digest in hex.
Status ReadEntry(const json::ObjectReader& parent, std::string_view key, ListChecksum& out) {
  const json::Doc* v = parent.Find(key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(parent.TypeError(key, *v, "wordlists.ListChecksum"));
  json::ObjectReader r(*v, parent.where() + "." + std::string(key));
  if (auto s = r.Get("file", out.File); !s) return s;
  if (auto s = r.Get("algorithm", out.Algorithm); !s) return s;
  if (auto s = r.Get("checksum", out.Checksum); !s) return s;
  return r.Get("count", out.Count);
}

Result<Checksums> ParseChecksums(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Wrap("failed to parse checksums", doc.error());
  if (!doc->is_object()) {
    return Wrap("failed to parse checksums",
                Error("json: cannot unmarshal " + json::TypeName(*doc) + " into the checksum record"));
  }
  Checksums c;
  json::ObjectReader r(*doc, "Checksums");
  for (auto [key, entry] : {std::pair{"firstname", &c.Firstname}, std::pair{"lastname", &c.Lastname},
                            std::pair{"fingerprint", &c.Fingerprint}}) {
    if (auto s = ReadEntry(r, key, *entry); !s) return Wrap("failed to parse checksums", s.error());
  }
  return c;
}

struct Verified {
  std::vector<std::string> first, last, fingerprint;
};

// Caller holds g_mu exclusively.
Result<Verified> ParseAndCheckLocked(const WordlistTexts& t) {
  auto record = ParseChecksums(t.checksums);
  if (!record) return Fail(record.error());
  // Assigned before the steps are built because they hold references into g_record. It stays
  // replaced even if a list fails below.
  g_record = *record;
  Verified v;
  struct Step {
    const char* name;
    std::string_view text;
    const ListChecksum& sum;
    std::vector<std::string>& out;
  } steps[] = {{"firstname", t.firstname, g_record.Firstname, v.first},
               {"lastname", t.lastname, g_record.Lastname, v.last},
               {"fingerprint", t.fingerprint, g_record.Fingerprint, v.fingerprint}};
  for (auto& s : steps) {
    auto words = loadAndVerify(s.name, s.text, s.sum.File, s.sum.Algorithm, s.sum.Checksum, s.sum.Count);
    if (!words) return Fail(words.error());
    s.out = std::move(*words);
  }
  return v;
}

}  // namespace

WordlistTexts CompiledWordlistTexts() {
  // The order must follow the fields of WordlistTexts: all four are string_views, so a swapped
  // pair would still compile and then fail the checksum.
  return {embedded::checksums(), embedded::firstname(), embedded::lastname(), embedded::fingerprint()};
}

void InitWordlists(const WordlistTexts& texts) {
  if (auto s = loadAndVerifyAll(texts); !s) {
    log::Noticef("⚠️  Warning: Wordlist verification failed at init: %s\n", s.error().Message());
  }
}

Status loadAndVerifyAll(const WordlistTexts& texts) {
  std::unique_lock lock(g_mu);
  auto v = ParseAndCheckLocked(texts);
  if (!v) return Fail(v.error());
  // The lists are published once; they never change afterwards (readers hold no lock).
  if (!g_published) {
    // A later successful load skips this and drops its freshly parsed words, since callers may
    // already hold references to the published vectors.
    g_first = std::move(v->first);
    g_last = std::move(v->last);
    g_fingerprint = std::move(v->fingerprint);
    g_published = true;
  }
  return Ok();
}

Result<std::vector<std::string>> loadAndVerify(std::string_view name, std::string_view text,
                                               std::string_view /*file*/, std::string_view /*algorithm*/,
                                               std::string_view checksum, int64_t count) {
  // The hash covers the raw text, before splitting, so even a changed line ending or trailing
  // blank is a mismatch. SHA3-512 is used whatever algorithm the record names.
  std::string got = HexEncode(crypto::Sha3_512(AsBytes(text)));
  if (got != checksum) {
    return Fail(fmt::format(
        "{} wordlist checksum mismatch:\n  expected: {}\n  got:      {}\n  ⚠️  FILE MAY BE TAMPERED!",
        name, checksum, got));
  }
  std::vector<std::string> words = SplitWords(text);
  if (static_cast<int64_t>(words.size()) != count) {
    return Fail(fmt::format("{} wordlist count mismatch: expected {}, got {}", name, count, words.size()));
  }
  // The set holds views into the strings of words, so that vector must not change while the set is
  // in use. For "a b a" with a count of 3, the count check passes and the third insert reports
  // "a".
  std::unordered_set<std::string_view> seen;
  seen.reserve(words.size());
  for (const auto& w : words) {
    if (!seen.insert(w).second) return Fail(fmt::format("{} wordlist contains duplicate: {}", name, w));
  }
  return words;
}

Status VerifyWordlists(const WordlistTexts& texts) {
  std::unique_lock lock(g_mu);
  auto v = ParseAndCheckLocked(texts);
  if (!v) return Fail(v.error());
  return Ok();
}

Result<std::map<std::string, WordlistInfoEntry>> GetWordlistInfo() {
  // Has to finish before the shared lock is taken: VerifyWordlists locks g_mu exclusively itself,
  // and a std::shared_mutex can't be locked again by a thread that already holds it.
  if (auto s = VerifyWordlists(); !s) return Fail(s.error());
  std::shared_lock lock(g_mu);
  std::map<std::string, WordlistInfoEntry> info;
  // The count comes from the published vector, while algorithm and checksum come from the record
  // parsed last.
  info["firstname"] = {static_cast<int64_t>(g_first.size()), g_record.Firstname.Algorithm,
                       g_record.Firstname.Checksum};
  info["lastname"] = {static_cast<int64_t>(g_last.size()), g_record.Lastname.Algorithm,
                      g_record.Lastname.Checksum};
  info["fingerprint"] = {static_cast<int64_t>(g_fingerprint.size()), g_record.Fingerprint.Algorithm,
                         g_record.Fingerprint.Checksum};
  return info;
}

const std::vector<std::string>& FirstNames() { return g_first; }
const std::vector<std::string>& LastNames() { return g_last; }
const std::vector<std::string>& FingerprintWords() { return g_fingerprint; }

}  // namespace nurv::identity

// The three compiled-in word lists (given names, family names, and the English BIP-39 list used for
// fingerprints, mnemonics and knock words) and the start-up check against their compiled-in checksum
// record. Every identity derives from indexes into these lists, so their bytes are part of the
// derivation: a list that does not match its record is never published.
//
// The published lists are written once, by the first successful load at process start (before any other
// thread exists), and are read-only afterwards; readers need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv::identity {

struct ListChecksum {
  std::string File;       // the list's source path; informational only
  std::string Algorithm;  // "SHA3-512"; reported, never interpreted
  std::string Checksum;   // 128 lower-case hex digits
  int64_t Count = 0;      // expected number of words
};

struct Checksums {
  ListChecksum Firstname;
  ListChecksum Lastname;
  ListChecksum Fingerprint;
};

// The texts one check runs over: the compiled-in ones, or given bytes (tests).
struct WordlistTexts {
  std::string_view checksums;  // the JSON checksum record
  std::string_view firstname;
  std::string_view lastname;
  std::string_view fingerprint;
};
WordlistTexts CompiledWordlistTexts();

// The start-up hook: every program's main calls this first. It runs loadAndVerifyAll over the compiled-in
// texts and on failure prints "⚠️  Warning: Wordlist verification failed at init: <error>\n" to standard
// output and carries on with empty lists (the first derivation then fails).
void InitWordlists(const WordlistTexts& texts = CompiledWordlistTexts());

// Parses the record, checks the three texts in the order firstname, lastname, fingerprint and, when all
// pass, publishes them. The first failure is returned and nothing is published.
Status loadAndVerifyAll(const WordlistTexts& texts = CompiledWordlistTexts());

// Checks one list text against one record entry and returns its words in order.
Result<std::vector<std::string>> loadAndVerify(std::string_view name, std::string_view text,
                                               std::string_view file, std::string_view algorithm,
                                               std::string_view checksum, int64_t count);

// Re-parses the record and re-checks the texts without changing the published lists.
Status VerifyWordlists(const WordlistTexts& texts = CompiledWordlistTexts());

struct WordlistInfoEntry {
  int64_t count = 0;  // words in the published list
  std::string algorithm;
  std::string checksum;
};
// Keys "firstname", "lastname", "fingerprint". Fails with VerifyWordlists' error.
Result<std::map<std::string, WordlistInfoEntry>> GetWordlistInfo();

// The published lists; empty until a load succeeded.
const std::vector<std::string>& FirstNames();
const std::vector<std::string>& LastNames();
const std::vector<std::string>& FingerprintWords();

}  // namespace nurv::identity

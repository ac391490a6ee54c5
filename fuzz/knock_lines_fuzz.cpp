// The knock port's line protocol: the input is what a client sends before it half-closes, handled by
// handleKnockConnection over a socketpair against an in-memory verifier (stub knock words, no Argon2,
// test pepper). The reply must be one of the two texts, or nothing when the server closed early.
//
// ParseKnock reads the whole input, and what it reads must come back from FormatKnock unchanged. The
// knock-line helpers run over the first short lines of the input too, with their own checks:
// TrimSpace, ParseDecimal (against std::from_chars), ValidateUsername and Sanitize (line n under the
// n-th of the five rule sets, in turn).
//
// Seeds in fuzz/corpus/knock_lines/ hold valid knocks: the stub's words for user index i are
// "knock-<i>-<n>" (n = 0..11) and the pepper is the bytes 0x00..0x1f.
#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include "access/authorization.h"
#include "access/knock_handler.h"
#include "access/knock_message.h"
#include "access/port_knocker.h"
#include "access/validation.h"
#include "config/settings.h"
#include "fuzz_util.h"
#include "net/conn.h"

namespace nurv::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSuccess = "Authorization successful\n";
constexpr std::string_view kFailure = "Authorization failed\n";

struct Fixture {
  config::Settings settings = config::generateDefaults();
  std::atomic<int64_t> hours{24 * 365};
  std::unique_ptr<access::PortKnocker> knocker;
  access::AuthorizationRecords records;
  access::KnockHandlerOptions options;

  Fixture() {
    access::KnockerOptions o;
    // Every knock comes an hour after the one before, so the rate limit never locks the fuzzer out.
    o.now = [this] { return access::KnockClock::time_point{} + std::chrono::hours(hours.load()); };
    // Fresh knocks are judged against this wall clock; the seeds' TIME lines carry the same second.
    o.wall_seconds = [] { return int64_t{1'800'000'000}; };
    o.derive_words = [](std::string_view, int, int user_index,
                        int count) -> Result<std::vector<std::string>> {
      std::vector<std::string> words;
      for (int i = 0; i < count; ++i) words.push_back(fmt::format("knock-{}-{}", user_index, i));
      return words;
    };
    // The stub ignores the mnemonic, but the verifier refuses to derive without one.
    const std::vector<std::string> mnemonic(9, "word");
    knocker = access::PortKnocker::NewInMemory(settings, mnemonic, 1234, std::move(o));
    auto pepper = std::make_shared<access::KnockPepper>();
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i);
    NURV_FUZZ_CHECK(pepper->SetSecret(secret).has_value(), "pepper");
    knocker->SetPepper(pepper);
    // Production limits scaled down so that inputs of a few KiB reach them.
    options.read_deadline = 5s;
    options.write_deadline = 5s;
    options.max_line_bytes = 1024;
    options.max_knock_bytes = 6000;
    options.max_knock_lines = 40;
  }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// The reference reading of a decimal: optional sign, then only digits, within int64.
std::optional<int64_t> ReferenceDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

void CheckHelpers(std::string_view line, int line_number) {
  const std::string_view trimmed = nurv::TrimSpace(line);
  NURV_FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= line.data() &&
                                      trimmed.data() + trimmed.size() <= line.data() + line.size()),
                  "TrimSpace must return a part of its input");
  NURV_FUZZ_CHECK(nurv::TrimSpace(trimmed) == trimmed, "TrimSpace is idempotent");

  auto parsed = nurv::ParseDecimal(trimmed);
  auto reference = ReferenceDecimal(trimmed);
  NURV_FUZZ_CHECK(parsed.has_value() == reference.has_value(), trimmed);
  if (parsed) NURV_FUZZ_CHECK(*parsed == *reference, trimmed);

  (void)access::ValidateUsername(trimmed);

  // One rule set per line, by its position.
  static const access::SanitizeRules* const kRuleSets[] = {&access::UsernameRules, &access::CommandArgRules,
                                                           &access::PathRules, &access::VariableNameRules,
                                                           &access::BashInputRules};
  const access::SanitizeRules* rules = kRuleSets[line_number % 5];
  auto clean = access::Sanitize(line, *rules, "input");
  if (!clean) {
    NURV_FUZZ_CHECK(clean.error().input == line, "the error keeps the input");
    return;
  }
  for (const std::string& p : rules->forbidden_patterns) {
    NURV_FUZZ_CHECK(clean->find(p) == std::string::npos, "forbidden pattern kept: " + p);
  }
  if (!rules->allow_raw) {
    for (unsigned char c : *clean) {
      const bool control =
          c < 32 && !(c == '\n' && rules->allow_newlines) && !(c == '\t' && rules->allow_tabs);
      NURV_FUZZ_CHECK(!control && c != 127 && c < 128, "character kept that the rules refuse");
    }
  }
  auto again = access::Sanitize(*clean, *rules, "input");
  NURV_FUZZ_CHECK(again.has_value() && *again == *clean, "Sanitize is idempotent");
}

}  // namespace
}  // namespace nurv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  (void)nurv::fuzz::TheFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nurv;
  using namespace nurv::fuzz;
  Fixture& fix = TheFixture();
  fix.hours += 1;

  // The helpers on the first lines only: under the fuzzer's instrumentation Sanitize's character-set
  // lookups dominate the run time, and longer inputs add nothing that short ones do not reach.
  const std::string_view input = AsText(data, size);
  int checked = 0;
  for (size_t pos = 0; pos <= input.size() && checked < 8;) {
    const size_t nl = std::min(input.find('\n', pos), input.size());
    if (nl - pos <= 160) {
      CheckHelpers(input.substr(pos, nl - pos), checked);
      ++checked;
    }
    pos = nl + 1;
  }

  // The wire module: a knock that parses and can be written again reads back the same.
  if (auto knock = access::ParseKnock(input)) {
    if (auto text = access::FormatKnock(*knock)) {
      auto again = access::ParseKnock(*text);
      NURV_FUZZ_CHECK(again.has_value() && again->username == knock->username &&
                          again->user_index == knock->user_index && again->shell == knock->shell &&
                          again->proofs == knock->proofs && again->nonce == knock->nonce &&
                          again->time == knock->time,
                      *text);
    }
  }

  int fds[2];
  MakeSocketPair(fds);
  std::string reply;
  {
    net::Conn conn(fds[0]);
    std::jthread client([fd = fds[1], data, size, &reply] {
      (void)SendAll(fd, std::span(data, size));  // the server may stop reading early
      ::shutdown(fd, SHUT_WR);
      char buf[256];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
    access::handleKnockConnection(conn, *fix.knocker, nullptr, fix.records, fix.options);
    NURV_FUZZ_CHECK(conn.IsClosed(), "the handler closes the connection");
  }
  NURV_FUZZ_CHECK(reply.empty() || reply == kSuccess || reply == kFailure, reply);
  // Each input is a new knock; a replay across inputs is not what is fuzzed here.
  fix.knocker->SweepReplayCache();
  return 0;
}

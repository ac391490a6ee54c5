/*
 * Formats short syslog lines and sends them from a background task. Send puts a message in a
 * bounded queue under mu_; Run takes messages out one at a time and writes them without holding
 * the lock, so a slow server does not hold up senders. A failed write leads to one attempt to dial
 * again. Close sets closed_, wakes the waiters, joins the task and then counts what was left in
 * the queue.
 */
#include "audit/syslog.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

namespace nurv::audit {

// Leaves conn unset. Run uses it without a null check, so it must be filled in before the
// configuration goes to a forwarder that is sent messages; protocol and address are kept for
// dialing again.
SyslogConfig ParseSyslogServer(std::string_view server) {
  SyslogConfig c;
  c.enabled = true;
  size_t sep = server.find("://");
  if (sep != std::string_view::npos) {
    c.protocol = std::string(server.substr(0, sep));
    c.address = std::string(server.substr(sep + 3));
  } else {
    c.protocol = "udp";
    c.address = std::string(server);
  }
  return c;
}

std::string FormatSyslogMessage(std::string_view severity, std::chrono::system_clock::time_point now,
                                std::string_view hostname, int pid, std::string_view event_type,
                                std::string_view hash, std::string_view prev_hash) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The comparison is exact, so "error" in lower case gets <6>.
  const char* pri = severity == "ERROR" ? "<3>" : severity == "WARNING" ? "<4>" : "<6>";
  time_t t = std::chrono::system_clock::to_time_t(now);
  tm local{};
  localtime_r(&t, &local);
  std::string stamp = fmt::format("{} {} {:02d}:{:02d}:{:02d}", kMonths[local.tm_mon % 12], local.tm_mday,
                                  local.tm_hour, local.tm_min, local.tm_sec);
  // substr stops at the end of a shorter text, so a prev_hash of "0" is printed as "prev=0".
  return fmt::format("{}{} {} nurv[{}]: {} hash={} prev={}\n", pri, stamp, hostname, pid, event_type,
                     hash.substr(0, 8), prev_hash.substr(0, 8));
}

SyslogForwarder::SyslogForwarder(SyslogConfig config, size_t capacity, std::chrono::milliseconds dial_timeout,
                                 std::chrono::milliseconds write_timeout, Reporter report)
    : config_(std::move(config)),
      capacity_(capacity == 0 ? 1 : capacity),
      dial_timeout_(dial_timeout),
      write_timeout_(write_timeout),
      report_(std::move(report)) {
  // Started last, since Run uses the other members at once.
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
}

SyslogForwarder::~SyslogForwarder() { Close(); }

void SyslogForwarder::Send(std::string message) {
  bool first_drop = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= capacity_) {
      // Only the drop that starts a run is announced; later ones just raise the counts until
      // unreported_ is reset.
      first_drop = unreported_ == 0;
      ++dropped_;
      ++unreported_;
    } else {
      queue_.push_back(std::move(message));
    }
  }
  // Reported after the lock is released, so a slow reporter does not block the task or other
  // senders.
  if (first_drop) {
    report_(
        fmt::format("Syslog forward queue full ({} messages): dropping records until the server catches up\n",
                    capacity_));
    return;
  }
  cv_.notify_one();
}

void SyslogForwarder::Drain() {
  std::unique_lock lock(mu_);
  // closed_ ends the wait too, as the task may exit with messages queued or busy_ still set.
  idle_cv_.wait(lock, [&] { return closed_ || (queue_.empty() && !busy_); });
}

uint64_t SyslogForwarder::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void SyslogForwarder::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  idle_cv_.notify_all();
  if (config_.conn) config_.conn->Close();  // ends a write that is waiting for its deadline
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  std::lock_guard lock(mu_);
  // The task has been joined, so whatever is still queued will not be sent and counts as dropped.
  dropped_ += queue_.size();
  unreported_ += queue_.size();
  queue_.clear();
  if (unreported_ > 0) report_(fmt::format("Syslog forwarding dropped {} records\n", unreported_));
  unreported_ = 0;
}

void SyslogForwarder::Run(std::stop_token st) {
  for (;;) {
    std::string msg;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      idle_cv_.notify_all();
      cv_.wait(lock, st, [&] { return closed_ || !queue_.empty(); });
      if (closed_ || st.stop_requested()) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so Drain cannot see an empty queue while the message
      // is still unwritten and unmarked.
      busy_ = true;
    }
    config_.conn->SetWriteDeadline(net::Clock::now() + write_timeout_);
    auto sent = config_.conn->WriteAll(msg);
    if (!sent) {
      if (st.stop_requested()) return;
      report_("Syslog forward failed: " + sent.error().Message() + "\n");
      auto conn = net::Conn::DialNetwork(config_.protocol, config_.address, dial_timeout_);
      if (conn) {
        std::lock_guard lock(mu_);
        // Close may have run during the dial. It sets closed_ under mu_ before it touches conn, so
        // this check keeps conn from being replaced while Close uses it.
        if (closed_) return;
        config_.conn->Close();
        config_.conn = std::move(*conn);
      }
      // The failed message is not sent again; the loop goes on to the next, over the old
      // connection if dialing failed.
      continue;
    }
    uint64_t caught_up = 0;
    {
      std::lock_guard lock(mu_);
      // Waits for an empty queue so that one report covers the whole run: after three drops it
      // says 3 and unreported_ returns to 0, while dropped_ keeps its total.
      if (queue_.empty()) std::swap(caught_up, unreported_);
    }
    if (caught_up > 0) report_(fmt::format("Syslog forwarding dropped {} records\n", caught_up));
  }
}

const std::string& Hostname() {
  static const std::string name = [] {
    char buf[256] = {};
    // The zeroed buffer and the size less one keep the name terminated even if it is cut short.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return std::string("localhost");
    return std::string(buf);
  }();
  return name;
}

}  // namespace nurv::audit

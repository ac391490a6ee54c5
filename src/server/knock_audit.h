// Hands the knock verifier's reports to the audit log.
#pragma once

#include <memory>

#include "access/knock_logger.h"
#include "audit/logger.h"

namespace nurv::server {

class AuditKnockLogger : public access::KnockLogger {
 public:
  explicit AuditKnockLogger(std::shared_ptr<audit::Logger> audit) : audit_(std::move(audit)) {}
  void LogKnockAttempt(std::string_view ip, bool success, std::string_view reason) override {
    audit_->LogKnockAttempt(std::string(ip), success, std::string(reason));
  }

 private:
  std::shared_ptr<audit::Logger> audit_;
};

}  // namespace nurv::server

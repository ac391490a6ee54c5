#include "server/knock_port_session.h"

#include <string>

namespace nurv::server {

KnockPortSession::KnockPortSession(const KnockPortServices& services, AcceptedConnection accepted)
    : services_(services), conn_(std::move(accepted.conn)), preauth_slot_(std::move(accepted.preauth_slot)) {}

void KnockPortSession::Run() {
  if (services_.sessions.TrackKnock(conn_)) {
    access::handleKnockConnection(*conn_, services_.knocker, this, services_.authorizations,
                                  services_.options);
    services_.sessions.UntrackKnock(conn_);
  }
  conn_->Close();
}

void KnockPortSession::LogKnockAttempt(std::string_view ip, bool success, std::string_view reason) {
  services_.audit.LogKnockAttempt(std::string(ip), success, std::string(reason));
}

}  // namespace nurv::server

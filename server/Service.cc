/*
 * Runs two TLS listeners over one ServiceState and hands each accepted connection to its
 * conversation, on that connection's own thread. Both draw numbers from the same counter, so a
 * login may be "launch 1" and the session after it "session 2". Start brings up the session
 * listener before the launch listener, and Stop ends them in the reverse order.
 */
#include "server/Service.h"

#include "server/LaunchConversation.h"
#include "server/Peer.h"
#include "server/SessionConversation.h"

Service::Service(const ServerConfig& config, const std::string& pkiFolder, ServerLog& log)
    : config_(config), pkiFolder_(pkiFolder), state_(config, log) {}

Service::~Service() { Stop(); }

TlsServerConfig Service::Listener(uint16_t port) const {
  TlsServerConfig listener;
  listener.certFile = pkiFolder_ + "/server.crt";
  listener.keyFile = pkiFolder_ + "/server.key";
  listener.caFile = pkiFolder_ + "/client-cas.crt";
  listener.bindAddress = config_.bindAddress;
  listener.port = port;
  return listener;
}

bool Service::Start(std::string* error) {
  if (!session_.Start(Listener(config_.listenSessionPort), [this](SSL* ssl) {
        const int number = state_.NextConnectionNumber();
        Peer peer(ssl, "session " + std::to_string(number), state_.log(),
                  Faults(config_.faults, "session"));
        state_.log().Line(peer.who() + ": client connected");
        ServeSession(peer, state_, number);
        state_.log().Line(peer.who() + ": connection ended");
      })) {
    *error = "session server: " + session_.Error();
    return false;
  }
  // Must be set before the launch listener starts, because logins are told this port when none is
  // configured.
  state_.SetSessionListenPort(session_.Port());
  if (!launch_.Start(Listener(config_.launchPort), [this](SSL* ssl) {
        Peer peer(ssl, "launch " + std::to_string(state_.NextConnectionNumber()), state_.log(),
                  Faults(config_.faults, "launch"));
        state_.log().Line(peer.who() + ": client connected");
        ServeLaunch(peer, state_);
        state_.log().Line(peer.who() + ": connection ended");
      })) {
    *error = "launch server: " + launch_.Error();
    // A failed Start leaves neither listener running.
    session_.Stop();
    return false;
  }
  return true;
}

void Service::Stop() {
  launch_.Stop();
  session_.Stop();
}

/*
 * Copies the launch server's answers into the login state: the granted session, or the
 * one-time-code offers. AcceptSession settles the host first and then has SetServerEnvironment
 * derive the environment from it. These functions only write to the state they are given, so the
 * caller decides which copy changes.
 */
#include "launcher/SessionGrant.h"

#include "run/RunContext.h"

bool AcceptSession(RunContext& run, LoginState& state,
                   const bqprotomsg::SessionEstablished& established,
                   const std::string& overrideHost) {
  state.sessionId = established.session_id();
  state.sessionHost = established.connect_host();
  // The port travels as a 32-bit number; only its low 16 bits name a port.
  state.sessionPort = static_cast<uint16_t>(established.connect_port());
  // Logs the port after the cut to 16 bits: 70000 appears as 70000 - 65536 = 4464.
  RUN_LOG_INFO(run, "Server says we should connect to " << state.sessionHost << " port "
                                                        << state.sessionPort);
  if (!overrideHost.empty()) {
    state.sessionHost = overrideHost;
    RUN_LOG_INFO(run, "Command line override: Instead connecting to "
                          << state.sessionHost << " port " << state.sessionPort);
  }
  // Must follow the override, so that the environment matches the host really connected to.
  SetServerEnvironment(run, state, state.sessionHost);
  return true;
}

void SetServerEnvironment(RunContext& run, LoginState& state, const std::string& host) {
  struct Mark {
    const char* text;
    int32_t environment;
    const char* line;
  };
  static const Mark MARKS[] = {
      {".eng.", 2, "Application server environment is development."},
      {".qa.", 3, "Application server environment is quality assurance."},
      {".stage.", 4, "Application server environment is staging."},
  };
  // Table order decides, not the position in the host: "a.stage.b.eng.c" gives 2, because ".eng."
  // is tried first.
  for (const Mark& mark : MARKS) {
    if (host.find(mark.text) != std::string::npos) {
      state.serverEnvironment = mark.environment;
      RUN_LOG_INFO(run, mark.line);
      return;
    }
  }
  RUN_LOG_INFO(run, "Application server environment is production.");
}

bool HandleOobRequired(RunContext& run, LoginState& state, const bqprotomsg::OOBRequired& oob) {
  RUN_LOG_INFO(run, "Server says out of band is required.");
  state.oobRequired = true;
  // Emptied first, so devices from an earlier answer are not offered again.
  state.voiceDevices.clear();
  state.smsDevices.clear();
  for (const bqprotomsg::OOBRequired::OOBDevice& device : oob.devices()) {
    // A device is listed once per capability: one with voice and SMS lands in both lists, and
    // voice named twice gives two entries.
    for (int capability : device.capabilities()) {
      switch (capability) {
        case bqprotomsg::OOBCAP_VOICE:
          RUN_LOG_INFO(run, "Voice OOB is enabled.");
          state.oobVoice = true;
          state.voiceDevices.push_back(device.name());
          break;
        case bqprotomsg::OOBCAP_SMS:
          RUN_LOG_INFO(run, "Text OOB is enabled.");
          state.oobSms = true;
          state.smsDevices.push_back(device.name());
          break;
        case bqprotomsg::OOBCAP_APP:
          RUN_LOG_INFO(run, "Smartphone OOB is enabled");
          state.oobApp = true;
          break;
        default:
          break;
      }
    }
  }
  return true;
}

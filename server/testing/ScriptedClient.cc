/*
 * Plays the client side of the wire protocol over loopback, for tests that send chosen messages or
 * raw bytes, and runs the service they talk to. ScriptedClient layers a TLS channel over a TCP
 * socket: Connect comes first, and the send and read methods report failure while the channel or
 * socket they need does not exist. TestService builds a Service from a configuration whose folders
 * lie in its temporary directory.
 */
#include "server/testing/ScriptedClient.h"

#include <filesystem>
#include <fstream>

#include "BuildConfig.h"
#include "net/testing/TlsTestServer.h"
#include "proto/Frame.h"
#include "server/FileManifest.h"

ScriptedClient::~ScriptedClient() { Close(); }

bool ScriptedClient::Connect(uint16_t port) {
  socket_ = std::make_unique<TcpSocket>();
  if (!socket_->Connect("127.0.0.1", port)) return false;
  channel_ = std::make_unique<SecureChannel>(TestDataDir());
  return channel_->Connect(socket_.get(), BQ_SERVICE_DOMAIN, /*useMachineCertificate=*/false,
                           "127.0.0.1");
}

bool ScriptedClient::Send(WireMessage message, bool derive) {
  if (derive) DeriveMessageType(message);
  return channel_ && channel_->WriteMessage(message);
}

bool ScriptedClient::SendRaw(const std::string& bytes) {
  return channel_ &&
         channel_->WriteAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool ScriptedClient::SendOutsideTls(const std::string& bytes) {
  return socket_ &&
         socket_->SendSome(bytes.data(), bytes.size()) == static_cast<int32_t>(bytes.size());
}

// Log messages are skipped, so the caller gets the next message of another kind; null means no
// channel or a failed read.
WireMessagePtr ScriptedClient::Read() {
  for (;;) {
    if (!channel_) return nullptr;
    WireMessagePtr message = channel_->ReadMessage();
    if (!message || !message->has_log()) return message;
  }
}

void ScriptedClient::Close() {
  // The channel was connected over a raw pointer to the socket, so it is shut down and destroyed
  // first. Both pointers end up null, which makes a second Close, as from the destructor, do
  // nothing.
  if (channel_) {
    channel_->Disconnect();
    channel_->Shutdown();
    channel_.reset();
  }
  socket_.reset();
}

// Hashes each listed file with its seed and answers with the signature, or asks for the file when
// hashing fails. It then stores and reports the files that arrive until another kind of message
// comes, which is returned. Null means a failed send or read.
WireMessagePtr ScriptedClient::AnswerManifest(const bqprotomsg::Manifest& manifest,
                                              const std::string& folder) {
  std::map<std::string, std::string> seeds;
  for (const auto& item : manifest.items()) {
    seeds[item.filename()] = item.hash_seed();
    std::string digest;
    WireMessage answer;
    if (SeededFileHash(folder + "/" + item.filename(), item.hash_seed(), &digest)) {
      answer.mutable_file_signature()->set_name(item.filename());
      answer.mutable_file_signature()->set_signature(digest);
    } else {
      answer.mutable_client_request_file()->set_name(item.filename());
    }
    if (!Send(answer, /*derive=*/false)) return nullptr;
  }
  for (;;) {
    WireMessagePtr message = Read();
    if (!message || !message->has_file_transfer()) return message;
    const std::string path = folder + "/" + message->file_transfer().name();
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before the file is hashed.
    std::ofstream(path, std::ios::binary) << message->file_transfer().contents();
    std::string digest;
    SeededFileHash(path, seeds[message->file_transfer().name()], &digest);
    WireMessage report;
    report.mutable_file_signature()->set_name(message->file_transfer().name());
    report.mutable_file_signature()->set_signature(digest);
    if (!Send(report, /*derive=*/false)) return nullptr;
  }
}

TestService::TestService() {
  for (const char* folder : {"client-files", "plugins", "downloads", "uploads"}) {
    std::filesystem::create_directories(dir_.Path(folder));
  }
  config_.baseFolder = dir_.path();
  config_.launchPort = 0;
  config_.listenSessionPort = 0;
  config_.sessionPort = 0;  // the session server's real port
  config_.clientFilesFolder = dir_.Path("client-files");
  config_.pluginsFolder = dir_.Path("plugins");
  config_.downloadsFolder = dir_.Path("downloads");
  config_.uploadsFolder = dir_.Path("uploads");
  log_.set_capture(true);
}

TestService::~TestService() {
  if (service_) service_->Stop();
}

bool TestService::Start() {
  // Built here and not in the constructor, so it gets config_ as it stands at Start.
  service_ = std::make_unique<Service>(config_, TestDataDir(), log_);
  std::string error;
  return service_->Start(&error);
}

void TestService::Stop() {
  if (service_) service_->Stop();
}

WireMessage LauncherAuthFor(const std::string& user) {
  WireMessage message;
  auto* auth = message.mutable_launcher_auth();
  auth->set_protocol_version(1);
  auth->set_client_version(9999);
  auth->set_architecture(bqprotomsg::ARCH_I386);
  auth->set_os(bqprotomsg::OS_LINUX);
  auth->set_os_version_major(5);
  auth->set_os_version_minor(10);
  auth->set_launcher_version(9999);
  auth->set_user_name(user);
  return message;
}

WireMessage MachineFactorsMessage() {
  WireMessage message;
  auto* block = message.mutable_machine_factors()->add_factor_blocks();
  block->set_factor_type(bqprotomsg::MachineFactors::FactorBlock::IMMUTABLE);
  block->set_factor_data("{\"cpu\": \"test\"}");
  return message;
}

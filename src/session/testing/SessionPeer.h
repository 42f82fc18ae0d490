// Test support: the server's side of a running session, over a real TLS connection on
// loopback, and a Main connected to it with its channel threads running.
#ifndef BQCLI_SESSION_TESTING_SESSION_PEER_H_
#define BQCLI_SESSION_TESTING_SESSION_PEER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "net/testing/TlsTestServer.h"
#include "proto/WireMessage.h"

class Main;

// Accepts one client connection and does all of its I/O on one thread: writes what the test
// sends, in order, and collects what the client sends. Log copies are kept apart from the other
// messages. Nothing here touches the client's statistics.
class SessionPeer {
 public:
  // The next frame to send when nothing else waits, kept by the producer until its next call;
  // null when it has no more.
  using Producer = std::function<const std::string*()>;
  // Sees every message (log copies included) as it arrives; true when it took it, so that it is
  // not collected.
  using Consumer = std::function<bool(const WireMessage& message)>;

  SessionPeer();
  ~SessionPeer();  // closes the connection and joins the thread
  SessionPeer(const SessionPeer&) = delete;
  SessionPeer& operator=(const SessionPeer&) = delete;

  uint16_t port() const { return server_.port(); }

  // Sends message (its type derived) after everything sent before.
  void Send(WireMessage message);
  // Frames made on the peer's thread, after the queued ones: a large transfer need not sit in
  // memory whole. Set before the bytes are wanted; cleared by returning false.
  void SetProducer(Producer producer);
  void SetConsumer(Consumer consumer);

  // The next message the client sent that is not a log copy, waiting up to timeout; null when
  // none came (or the connection ended first).
  WireMessagePtr Next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The texts of the log copies received so far.
  std::vector<std::string> LogCopies();
  // Whether the connection has ended, waiting up to timeout for it.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends the connection from the server's side.
  void Close();
  // How many TLS records of application data have come from the client so far: the writes
  // that carried its messages. Counted before the messages in them are collected.
  int64_t DataRecordsReceived() const { return dataRecords_.load(); }

  // The frame of message, ready to be produced.
  static std::string Frame(WireMessage message);

 private:
  void Serve(SSL* ssl);
  bool ReadOne(SSL* ssl);
  void Wake();
  // The TLS library's message callback: counts the client's application data records.
  static void CountRecord(int writing, int version, int contentType, const void* bytes,
                          size_t length, SSL* ssl, void* peer);

  TlsTestServer server_;
  int wakeFd_ = -1;   // eventfd: something to send, or close
  std::mutex mutex_;  // guards everything below; the peer's thread and the test's thread
  std::condition_variable arrived_;
  std::deque<std::string> outgoing_;
  Producer producer_;
  uint64_t producerGeneration_ = 0;  // counts SetProducer calls
  Consumer consumer_;
  std::deque<WireMessagePtr> received_;
  std::vector<std::string> logCopies_;
  bool closeRequested_ = false;
  bool closed_ = false;
  std::atomic<int64_t> dataRecords_{0};  // written by the peer's thread
};

// A Main connected to a SessionPeer through the real connection code path (TCP, TLS with the
// test PKI), its channel threads running. The destructor ends the session (EndSession) and
// the peer.
class LiveSession {
 public:
  // Set up fields of main (gui, heartbeatSeconds, ...) in prepare, before the threads start.
  explicit LiveSession(Main& main, const std::function<void(Main&)>& prepare = nullptr);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  SessionPeer& peer() { return peer_; }
  bool connected() const { return connected_; }

 private:
  Main& main_;
  SessionPeer peer_;
  bool connected_ = false;
};

#endif  // BQCLI_SESSION_TESTING_SESSION_PEER_H_

#include "net/Proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "log/Logger.h"
#include "net/TcpSocket.h"

namespace {

using std::chrono::microseconds;

constexpr size_t REQUEST_BUFFER_BYTES = 2048;
constexpr size_t CREDENTIALS_LIMIT_CHARS = 2048;
// The answer is kept in a zeroed 2048-byte buffer of which 2047 bytes are used; what comes
// after them is read and dropped, up to this many bytes in all.
constexpr size_t RESPONSE_BUFFER_BYTES = 2048;
constexpr size_t RESPONSE_KEPT_BYTES = RESPONSE_BUFFER_BYTES - 1;
constexpr int64_t MAX_RESPONSE_BYTES = 0xFFFFF;
// The first byte may take 10.1 s. Once bytes arrive, each further wait gets only the fraction
// of a second that is left over, so a complete answer is not held up by a quiet proxy.
constexpr microseconds FIRST_BYTE_TIMEOUT{10'100'000};

// The length of the request format without auth and with it, placeholders included.
constexpr size_t PLAIN_FORMAT_CHARS = sizeof "CONNECT %s:%d HTTP/1.1\r\n\r\n" - 1;
constexpr size_t AUTH_FORMAT_CHARS =
    sizeof "CONNECT %s:%d HTTP/1.1\r\nProxy-Authorization: Basic %s\r\n\r\n" - 1;

// Whether host is safe to put into the request line: no blank, no control character.
bool IsPlainHost(const std::string& host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// Waits up to *remaining for fd to become readable and takes the time spent off *remaining.
// 1 when readable (or broken, which the receive reports), 0 on time-out, -1 on error.
int WaitReadable(int fd, microseconds* remaining) {
  for (;;) {
    pollfd entry = {};
    entry.fd = fd;
    entry.events = POLLIN;
    const timespec timeout = {static_cast<time_t>(remaining->count() / 1'000'000),
                              static_cast<long>(remaining->count() % 1'000'000) * 1000};
    const auto start = std::chrono::steady_clock::now();
    const int ready = ppoll(&entry, 1, &timeout, nullptr);
    const auto spent =
        std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
    *remaining = std::max(microseconds(0), *remaining - spent);
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

void LogTimeOut(const Deadline& deadline) {
  LOG_ERROR("Proxy: CONNECT exchange timed out after " << deadline.LimitText() << " seconds.");
}

// Sets how long a send on fd may block; zero blocks without limit.
void SetSendTimeout(int fd, microseconds limit) {
  const timeval value = {static_cast<time_t>(limit.count() / 1'000'000),
                         static_cast<suseconds_t>(limit.count() % 1'000'000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace

std::string MakeBasicCredentials(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  const size_t encodedChars = 4 * ((plain.size() + 2) / 3);
  if (encodedChars == 0 || encodedChars >= CREDENTIALS_LIMIT_CHARS) return "";
  std::string encoded(encodedChars + 1, '\0');  // EVP_EncodeBlock adds a terminating zero
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                  reinterpret_cast<const unsigned char*>(plain.data()),
                  static_cast<int>(plain.size()));
  encoded.resize(encodedChars);
  return encoded;
}

ProxyError SendConnectRequest(TcpSocket& socket, const std::string& host, int port,
                              const std::string& user, const std::string& password,
                              const Deadline& deadline) {
  if (!IsPlainHost(host)) {
    LOG_ERROR("Proxy: Server host name holds a blank or control character; not sent.");
    return PROXY_REQUEST_TOO_LONG;
  }
  const bool withAuth = !user.empty();
  const std::string credentials = withAuth ? MakeBasicCredentials(user, password) : "";
  const size_t formatChars = withAuth ? AUTH_FORMAT_CHARS : PLAIN_FORMAT_CHARS;
  if (credentials.size() + formatChars + host.size() + 10 > REQUEST_BUFFER_BYTES) {
    LOG_ERROR("Proxy: Proxy header is too long");
    return PROXY_REQUEST_TOO_LONG;
  }
  if (withAuth) {
    LOG_INFO("Proxy: Sending HTTP CONNECT request to proxy server (With auth info).");
  } else {
    LOG_INFO("Proxy: Sending HTTP CONNECT request to proxy server (No auth info).");
  }

  char request[REQUEST_BUFFER_BYTES];
  const int length =
      withAuth
          ? snprintf(request, sizeof request,
                     "CONNECT %s:%d HTTP/1.1\r\nProxy-Authorization: Basic %s\r\n\r\n",
                     host.c_str(), port, credentials.c_str())
          : snprintf(request, sizeof request, "CONNECT %s:%d HTTP/1.1\r\n\r\n", host.c_str(), port);
  // Invariant: the length check above leaves room for any port number.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof request) {
    LOG_ERROR("Proxy: Proxy header is too long");
    return PROXY_REQUEST_TOO_LONG;
  }
  // The socket blocks; a send time-out keeps a proxy that takes nothing in from holding the
  // send past the deadline. A tunnel carries no time-out, so it is taken off again.
  const int fd = socket.Descriptor();
  const microseconds left = std::max(deadline.Remaining(), microseconds(1));
  SetSendTimeout(fd, left);
  const int32_t sent = socket.SendSome(request, static_cast<size_t>(length));
  SetSendTimeout(fd, microseconds(0));
  if (sent != length) {
    LOG_ERROR("Proxy: Failed to Send proxy CONNECT (" << sent << ")");
    if (sent >= 0 && deadline.Passed()) LogTimeOut(deadline);
    return PROXY_SEND_FAILED;
  }
  return std::nullopt;
}

ProxyError ReadConnectResponse(TcpSocket& socket, int* status, const Deadline& deadline) {
  LOG_INFO("Proxy: Reading HTTP CONNECT response.");
  const int fd = socket.Descriptor();
  char response[RESPONSE_BUFFER_BYTES] = {};
  char scratch[RESPONSE_BUFFER_BYTES];
  int64_t total = 0;
  microseconds remaining = FIRST_BYTE_TIMEOUT;
  for (;;) {
    // The wait ends at the exchange's deadline when that comes first.
    const microseconds allowed = std::min(remaining, deadline.Remaining());
    const bool deadlineFirst = allowed < remaining;
    microseconds left = allowed;
    const int ready = fd < 0 ? -1 : WaitReadable(fd, &left);
    remaining -= allowed - left;
    if (ready < 0) {
      LOG_ERROR("Proxy: Failed to select socket");
      return PROXY_NO_RESPONSE;
    }
    if (ready == 0) {
      if (total == 0) {
        LOG_ERROR("Proxy: select timed out.  No data to receive.");
        if (deadlineFirst) LogTimeOut(deadline);
        return PROXY_NO_RESPONSE;
      }
      if (deadlineFirst) LogTimeOut(deadline);
      break;  // the answer is complete
    }
    remaining %= std::chrono::seconds(1);

    const bool keep = total < static_cast<int64_t>(RESPONSE_KEPT_BYTES);
    char* into = keep ? response + total : scratch;
    const size_t room =
        keep ? RESPONSE_KEPT_BYTES - static_cast<size_t>(total) : RESPONSE_KEPT_BYTES;
    ssize_t received;
    do {
      received = recv(fd, into, room, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      LOG_ERROR("Proxy: recv failed after it was selected");
      return PROXY_NO_RESPONSE;
    }
    if (received == 0) {
      LOG_ERROR("Proxy: socket gracefully closed");
      if (total == 0) return PROXY_NO_RESPONSE;
      break;
    }
    total += received;
    LOG_DEBUG("Proxy: received " << received << " bytes (total " << total << " bytes).");
    if (total > MAX_RESPONSE_BYTES) {
      LOG_ERROR("Proxy: Proxy server response is too long (over 1MB).");
      return PROXY_NO_RESPONSE;
    }
  }

  // Only the status code of the first line counts: "HTTP/1.x 200 ...".
  const size_t length = std::min(static_cast<size_t>(total), RESPONSE_KEPT_BYTES);
  const char* blank = static_cast<const char*>(memchr(response, ' ', length));
  if (blank == nullptr) {
    LOG_ERROR("Proxy: Unrecognized response format (no space).");
    return PROXY_NO_RESPONSE;
  }
  if (static_cast<size_t>(blank - response) + 5 > length) {
    LOG_ERROR("Proxy: Unrecognized response format (too short: " << length << " bytes).");
    return PROXY_NO_RESPONSE;
  }
  if (memcmp(blank, " 200 ", 5) == 0) {
    *status = 200;
    LOG_INFO("Proxy: HTTP CONNECT response successful (200).");
    return std::nullopt;
  }
  char code[10] = {};
  memcpy(code, blank, 5);
  *status = static_cast<int>(strtol(code, nullptr, 10));
  if (memcmp(blank, " 407 ", 5) == 0) {
    LOG_ERROR("Proxy: Fail - (407 Proxy Authentication Required), bad user/pass?");
    return PROXY_AUTH_REQUIRED;
  }
  LOG_ERROR("Proxy: Fail - HTTP CONNECT response: " << code);
  return PROXY_NO_RESPONSE;
}

ProxyError ProxyConnect(TcpSocket& socket, const std::string& host, int port,
                        const std::string& user, const std::string& password, int* status,
                        std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  ProxyError error = SendConnectRequest(socket, host, port, user, password, deadline);
  if (error) {
    LOG_ERROR("Proxy: Failed to send proxy CONNECT.");
    return error;
  }
  int answered = -1;
  error = ReadConnectResponse(socket, &answered, deadline);
  *status = answered;
  if (error) {
    LOG_ERROR("Proxy: Failed to read proxy response.");
    return error;
  }
  return std::nullopt;
}

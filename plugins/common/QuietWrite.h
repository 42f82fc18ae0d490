// Writing to a pipe whose reader may be gone, without the SIGPIPE that would end the process.
#ifndef BQCLI_PLUGINS_COMMON_QUIET_WRITE_H_
#define BQCLI_PLUGINS_COMMON_QUIET_WRITE_H_

#include <sys/types.h>

#include <cstddef>

namespace bqplugin {

// One write(2) to fd. When the reader is gone it fails with EPIPE and no SIGPIPE reaches the
// process, whatever the process's disposition for SIGPIPE is.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t length);

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_COMMON_QUIET_WRITE_H_

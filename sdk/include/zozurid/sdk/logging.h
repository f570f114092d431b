// The log lines of the libraries under the kit.
#ifndef ZOZURID_SDK_LOGGING_H_
#define ZOZURID_SDK_LOGGING_H_

namespace zozurid::sdk {

// gRPC and Protocol Buffers write log lines of their own to the process's
// standard error. While a dial to a gateway whose TLS handshake fails keeps
// trying, for instance, gRPC writes lines such as (on one line)
//
//   E1216 09:14:45.674439699   13955 ssl_transport_security.cc:1501]
//   Handshake failed with fatal error SSL_ERROR_SSL: ... wrong version number.
//
// although the dial reports the failure itself. The kit leaves that logging
// as the program set it: a library changes no setting of the whole process.
// A program whose standard error must carry only its own words calls
// QuietLibraryLogging. Short of that, GRPC_VERBOSITY=NONE in the environment
// quiets gRPC alone, and gpr_set_log_function (grpc/support/log.h) and
// google::protobuf::SetLogHandler take the lines elsewhere.

// Drops every line that gRPC and Protocol Buffers would log in this process
// from now on, in place of whatever handled them. Call it before any thread
// that uses these libraries starts (Protocol Buffers' handler is not swapped
// thread-safely). Idempotent; there is no way back.
void QuietLibraryLogging();

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_LOGGING_H_

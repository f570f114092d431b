// Forwarding gateway calls to another gateway (a real box, or another
// emulator) and passing its answers back as they come.
//
//   auto target = ProxyTarget::Open("unix:/run/box.socket", "/home/me/box-certs");
//   auto call = (*target)->Forward(server_ctx, "/pkg.Service/Rpc", metadata, requests, sink);
//   if (call.ok()) (*call)->Start();
//
// A target is "HOST:PORT", dialled without transport security, or
// "unix:PATH" (also "unix:///abs/path"), dialled with mutual TLS from the
// credential files of a folder: box.crt (the CA that must sign the
// gateway's certificate), app.crt and app.key (the client's certificate and
// key).  They are read once, by the client kit's own BuildClientCredOption,
// and the server is checked as the kit checks the box's gateway: its chain
// against box.crt, its name against "localhost".  The socket's folder is
// opened at once too, so that the target stays the one named now when the
// emulator later puts a private /vuzuzi over the host's.
//
// One channel per target carries every forwarded call.  Calls do not wait
// for the target to be ready: while it cannot be reached (nothing listens,
// the handshake fails) each call ends at once with UNAVAILABLE, and never
// later than its own deadline.
//
// The target's status passes back with its error details, the
// "grpc-status-details-bin" trailer, as they came (grpc_util.h's FromGrpc).
// Metadata passes both ways as it is, except what gRPC cannot send: a text
// that is not printable ASCII (such as "é" or DEL) under a key without
// "-bin" ("-bin" entries carry any bytes).  Such an entry of the call is
// not forwarded, and one of the target's header or trailer is not passed
// back: the call ends with INTERNAL naming the entry instead.

#ifndef ZOZURID_BOXSIM_GATEWAY_PROXY_H_
#define ZOZURID_BOXSIM_GATEWAY_PROXY_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"
#include "google/protobuf/descriptor.h"

namespace boxsim {

// Told what becomes of a forwarded call, on gRPC threads, in this order:
// OnHeader once, when the target answers with a header (an answer that is
// only an error may have none); OnReply for each reply; OnEnd once.  After
// OnReply the sink calls ForwardedCall::Next, when it has passed the reply
// on (`reply` stays valid until then).  Header and trailer hold only
// entries that gRPC can send on.
class ForwardSink {
 public:
  virtual ~ForwardSink() = default;
  virtual void OnHeader(const Metadata& header) = 0;
  virtual void OnReply(const grpc::ByteBuffer& reply) = 0;
  // `answered`: whether the status is the target's, one that came with its
  // trailer, rather than one of the call ending here: the target cannot be
  // reached, the connection broke, a reply was over gRPC's receive limit,
  // the call was cancelled, or the target's metadata cannot be passed back
  // (INTERNAL).  A call that ends here has "proxy TARGET: " before its
  // status text, and `trailer` empty.  The ForwardedCall is gone once OnEnd
  // returns.
  virtual void OnEnd(const absl::Status& status, const Metadata& trailer, bool answered) = 0;
};

// One call on its way to the target.
class ForwardedCall {
 public:
  virtual ~ForwardedCall() = default;
  // Sends the requests, then the end of them, and reads the answer.
  virtual void Start() = 0;
  // After OnReply: reads the next reply (`more`), or stops reading and
  // cancels the call (the reply could not be passed on).
  virtual void Next(bool more) = 0;
  // The call's context; TryCancel on it is safe at any time, from any
  // thread, even after OnEnd.
  virtual std::shared_ptr<grpc::ClientContext> context() = 0;
};

class ProxyTarget {
 public:
  // The form of `target` and whether `certs_dir` fits it, as Open judges
  // them, without reading anything: INVALID_ARGUMENT when they do not.
  static absl::Status Check(const std::string& target, const std::string& certs_dir);

  // Parses `target` and, for a unix: target, reads the credential files of
  // `certs_dir` (required then, refused for HOST:PORT).  INVALID_ARGUMENT
  // for a target of another form or a missing `certs_dir`; the kit's error
  // for a credential file that is missing or bad, naming the file (never
  // its content).
  static absl::StatusOr<std::shared_ptr<ProxyTarget>> Open(const std::string& target,
                                                           const std::string& certs_dir);

  ProxyTarget(const ProxyTarget&) = delete;
  ProxyTarget& operator=(const ProxyTarget&) = delete;
  // Waits until every call forwarded is gone, its reactor included (a
  // forwarded call ends with the server's call that it serves).
  ~ProxyTarget();

  // The target as it was given.
  const std::string& name() const { return name_; }
  // The target as gRPC dials it (a unix: target through its held folder).
  const std::string& dialled() const { return dialled_.empty() ? name_ : dialled_; }

  // A call of `method_path` ("/package.Service/Rpc") that carries
  // `metadata` (gRPC's own entries and the emulator's "x-boxsim-..." are
  // left out) and `requests` (encoded), with the deadline of `parent` and
  // cancelled with it.  Not started: call Start.  INTERNAL, naming the
  // entry, when `metadata` has one that gRPC cannot send.
  absl::StatusOr<ForwardedCall*> Forward(grpc::CallbackServerContext* parent,
                                         const std::string& method_path,
                                         const Metadata& metadata,
                                         const std::vector<std::string>& requests,
                                         ForwardSink* sink);

 private:
  ProxyTarget() = default;

  std::string name_;
  std::string dialled_;
  int dir_fd_ = -1;  // the unix: socket's folder, held open
  std::shared_ptr<grpc::Channel> channel_;

  // Forwarded calls whose reactors are not yet gone: their last step (the
  // caller's status sent, then the reactor freed) may still run after the
  // server's own call is done.
  friend class ForwardedCount;
  Mutex calls_mu_;
  CondVar calls_cv_;
  size_t calls_ ABSL_GUARDED_BY(calls_mu_) = 0;
};

// Whether a metadata entry is the transport's own (gRPC's "grpc-...",
// HTTP/2's pseudo-headers, content-type, user-agent, te), which a call
// neither forwards nor passes back.
bool TransportMetadataKey(absl::string_view key);

// Why gRPC cannot send the metadata entry `key` with `value`, naming the
// entry (never its value): a key outside gRPC's alphabet, or a text that is
// not printable ASCII under a key without "-bin".  Empty when it can.
std::string UnsendableMetadata(absl::string_view key, absl::string_view value);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_PROXY_H_

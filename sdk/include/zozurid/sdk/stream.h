// Readers of server-stream calls.
#ifndef ZOZURID_SDK_STREAM_H_
#define ZOZURID_SDK_STREAM_H_

#include <map>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcpp/client_context.h"
#include "grpcpp/support/sync_stream.h"
#include "zozurid/sdk/error.h"

namespace zozurid::sdk {

// True for the error that Recv gives back when the server has ended the
// stream normally. It is never an error status that came from the server.
bool IsEndOfStream(const absl::Status& status);

// The end-of-stream indication: OutOfRange "EOF", marked so that
// IsEndOfStream tells it from a server's own OUT_OF_RANGE status.
absl::Status EndOfStream();

// The reader of one server-stream call. The request has been sent once and
// the sending side closed when the reader is made. Read by one caller at a
// time; the stream lives until Recv gives back end of stream or an error,
// or until the call context's deadline passes.
template <typename Reply>
class ServerStreamReader {
 public:
  ServerStreamReader(std::unique_ptr<grpc::ClientContext> context,
                     std::unique_ptr<grpc::ClientReaderInterface<Reply>> reader)
      : context_(std::move(context)), reader_(std::move(reader)) {}

  ~ServerStreamReader() {
    // A stream given up before its end is cancelled, so that finishing it
    // does not wait for the server.
    if (!finished_) {
      context_->TryCancel();
      (void)reader_->Finish();
    }
  }

  // The next message; EndOfStream() when the server ended the stream
  // normally; otherwise the call's error status, such as the deadline's.
  // After the end or an error every further Recv gives back the same.
  absl::StatusOr<Reply> Recv() {
    if (!finished_) {
      Reply reply;
      read_ = true;
      if (reader_->Read(&reply)) return reply;
      grpc::Status status = reader_->Finish();
      finished_ = true;
      end_ = status.ok() ? EndOfStream() : FromGrpc(status);
    }
    return end_;
  }

  // The server's header metadata; waits for it when it has not arrived.
  const std::multimap<grpc::string_ref, grpc::string_ref>& Header() {
    // gRPC takes the header in with the first message; waiting for it
    // separately is only allowed before any read.
    if (!read_) {
      reader_->WaitForInitialMetadata();
      read_ = true;
    }
    return context_->GetServerInitialMetadata();
  }

  // The server's trailer metadata; complete once Recv has given back the
  // end of the stream or an error.
  const std::multimap<grpc::string_ref, grpc::string_ref>& Trailer() const {
    return context_->GetServerTrailingMetadata();
  }

  // The call context the stream was opened with.
  grpc::ClientContext& Context() { return *context_; }

 private:
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::ClientReaderInterface<Reply>> reader_;
  bool read_ = false;      // a read has begun, so the header is in
  bool finished_ = false;  // Finish has given the final status
  absl::Status end_;
};

namespace internal {
template <typename Method>
struct StreamMethodTraits;
template <typename Stub, typename Request, typename Reply>
struct StreamMethodTraits<std::unique_ptr<grpc::ClientReaderInterface<Reply>> (
    Stub::*)(grpc::ClientContext*, const Request&)> {
  using StubType = Stub;
  using RequestType = Request;
  using ReplyType = Reply;
};
}  // namespace internal

// Opens the server stream of `rpc` (a stream method of a client, such as
// &FileTransferServiceClient::QueryQueue) with `context` (deadline,
// metadata, which the reader keeps) and sends `request`:
//   auto stream = OpenStream(*gw->FileTransfer,
//                            &FileTransferServiceClient::QueryQueue,
//                            std::move(context), request);
//   while (auto task = stream->Recv(); task.ok()) { ... }
// A failure to open shows as the error of the first Recv.
template <typename Method>
std::unique_ptr<ServerStreamReader<
    typename internal::StreamMethodTraits<Method>::ReplyType>>
OpenStream(typename internal::StreamMethodTraits<Method>::StubType& client,
           Method rpc, std::unique_ptr<grpc::ClientContext> context,
           const typename internal::StreamMethodTraits<Method>::RequestType& request) {
  using Reply = typename internal::StreamMethodTraits<Method>::ReplyType;
  auto reader = (client.*rpc)(context.get(), request);
  return std::make_unique<ServerStreamReader<Reply>>(std::move(context),
                                                     std::move(reader));
}

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_STREAM_H_

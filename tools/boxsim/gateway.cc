/*
 * Runs an in-memory end device service on a real gRPC server, over mutual TLS on a Unix socket,
 * plain TCP on the loopback address, or both. The test side fills the device lists and reads back
 * what was asked, while gRPC threads answer calls from the same lists, so both go through one
 * mutex in Impl. Start builds everything before it hands out the object, and Shutdown, which the
 * destructor also calls, ends the server before that state goes away.
 */
#include "boxsim/gateway.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "absl/strings/str_cat.h"
#include "boxsim/grpc_util.h"
#include "common/end_device.grpc.pb.h"

namespace boxsim {

namespace common = ::cloud::zozurid::apis::common;

GatewayOptions GatewayOptions::For(const Pki& pki, std::string path) {
  GatewayOptions o;
  o.unix_socket_path = std::move(path);
  o.server_cert_pem = pki.gateway.cert_pem;
  o.server_key_pem = pki.gateway.key_pem;
  // Clients are checked against the box certificate, so only holders of a certificate it vouches
  // for get through the handshake.
  o.client_ca_pem = pki.box_crt();
  return o;
}

// Both the service that gRPC calls and the state behind it. `mu` guards the fields below it;
// `tcp_address` and `server` are set in Start, before anyone else holds the object, and are read
// without it.
struct FakeGateway::Impl final : common::EndDeviceService::Service {
  std::string tcp_address;
  std::unique_ptr<grpc::Server> server;

  mutable std::mutex mu;
  bool stopped = false;
  std::map<std::string, std::vector<EndDevice>> devices;
  absl::Status list_status;
  std::vector<std::string> listed_uids;

  grpc::Status ListEndDevices(grpc::ServerContext*,
                              const common::ListEndDeviceRequest* req,
                              common::ListEndDeviceReply* reply) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a listing refused through FailListing still shows up
    // in listed_uids().
    listed_uids.push_back(req->uid());
    if (!list_status.ok()) return ToGrpc(list_status);
    // An unknown uid gets an empty list and OK, not an error; find() also avoids adding an entry
    // for it.
    auto it = devices.find(req->uid());
    if (it != devices.end()) {
      for (const EndDevice& d : it->second) *reply->add_devices() = d;
    }
    return grpc::Status::OK;
  }

  grpc::Status RemoveEndDevice(grpc::ServerContext*,
                               const common::RemoveEndDeviceRequest* req,
                               google::protobuf::Empty*) override {
    std::lock_guard lock(mu);
    // Removing is idempotent: an unknown uid or device id also ends in OK.
    auto& list = devices[req->uid()];
    std::erase_if(list, [&](const EndDevice& d) {
      return d.unique_deivce_id() == req->unique_deivce_id();
    });
    return grpc::Status::OK;
  }

  grpc::Status SetDeviceRemarkName(grpc::ServerContext*,
                                   const common::SetDeviceRemarkNameRequest* req,
                                   google::protobuf::Empty*) override {
    std::lock_guard lock(mu);
    for (EndDevice& d : devices[req->uid()]) {
      if (d.unique_deivce_id() == req->unique_device_id()) {
        d.set_remark_name(req->remark_name());
      }
    }
    return grpc::Status::OK;
  }
};

FakeGateway::FakeGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeGateway::~FakeGateway() { Shutdown(); }

absl::StatusOr<std::unique_ptr<FakeGateway>> FakeGateway::Start(
    GatewayOptions options) {
  QuietGrpcLogging();
  // Checked before any file is touched, since a server without a port would be of no use.
  if (options.unix_socket_path.empty() && !options.plain_tcp) {
    return absl::InvalidArgumentError("gateway needs a Unix socket or plain TCP");
  }
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder builder;
  if (!options.unix_socket_path.empty()) {
    std::filesystem::path path(options.unix_socket_path);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return absl::InternalError(absl::StrCat("create ", path.parent_path().string(),
                                              ": ", ec.message()));
    }
    // Clears what an earlier run left at the path, since a Unix socket cannot be bound to a name
    // that exists.
    std::filesystem::remove(path, ec);
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = options.client_ca_pem;
    ssl.pem_key_cert_pairs.push_back({options.server_key_pem, options.server_cert_pem});
    builder.AddListeningPort(absl::StrCat("unix:", path.string()),
                             grpc::SslServerCredentials(ssl));
  }
  int port = 0;
  if (options.plain_tcp) {
    // Port 0 lets the system choose a free port. `port` is filled in only by BuildAndStart, so the
    // address can't be put together before that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  }
  builder.RegisterService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || (options.plain_tcp && port == 0)) {
    return absl::UnavailableError("fake gateway cannot listen");
  }
  if (options.plain_tcp) impl->tcp_address = absl::StrCat("127.0.0.1:", port);
  return std::unique_ptr<FakeGateway>(new FakeGateway(std::move(impl)));
}

const std::string& FakeGateway::tcp_address() const { return impl_->tcp_address; }

void FakeGateway::SetDevices(const std::string& uid, std::vector<EndDevice> devices) {
  std::lock_guard lock(impl_->mu);
  impl_->devices[uid] = std::move(devices);
}

void FakeGateway::AddDevice(const std::string& uid, EndDevice device) {
  std::lock_guard lock(impl_->mu);
  impl_->devices[uid].push_back(std::move(device));
}

void FakeGateway::FailListing(absl::Status status) {
  std::lock_guard lock(impl_->mu);
  // Lasts for all later listings until an OK status is set.
  impl_->list_status = std::move(status);
}

std::vector<std::string> FakeGateway::listed_uids() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listed_uids;
}

void FakeGateway::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // `mu` must be free here: handlers take it, and Wait would never return while one was blocked on
  // it. Calls still running after one second are cancelled.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
}

EndDevice MakeEndDevice(std::string unique_id, std::string device_api_url,
                        bool online, std::string name) {
  EndDevice d;
  d.set_unique_deivce_id(std::move(unique_id));
  d.set_device_api_url(std::move(device_api_url));
  d.set_is_online(online);
  d.set_name(std::move(name));
  return d;
}

}  // namespace boxsim

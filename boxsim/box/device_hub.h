// Many device APIs behind one TLS server.
//
// A device API of its own gRPC server with TLS costs a TLS context: OpenSSL
// takes most of a millisecond to read its key and certificates, and a box
// of eight devices would take several to make.  On a hub, each device
// listens on a port of its own, a plain TCP listener, and every connection
// to that port is carried byte for byte to the hub's one gRPC server with
// TLS (the client's handshake included: it sees the hub's certificate, and
// the hub sees the client's).  The hub knows the device of each call by the
// hub's end of the connection that carries it, and gives the call to that
// device with the peer of the client's own connection, as the device's own
// server would see it.
//
//   auto hub = boxsim::DeviceHub::Start(cert_pem, key_pem, client_ca_pem);
//   auto port = (*hub)->Listen(&device);   // device: a DeviceHub::Device
//   ... clients dial "https://" + (*port)->address() ...
//   (*port)->Close();                      // refused from now on
//
// One thread carries every connection of every port, as an event loop: a
// connection costs the three descriptors of its sockets (the client's, the
// hub's towards the server, the server's own) and no thread.  At most 4096
// connections are carried at once; past that a new one is reset as it
// comes, and a port that finds no descriptor free waits a moment before it
// accepts again, its clients in its backlog.
//
// All methods are thread-safe.

#ifndef ZOZURID_BOXSIM_BOX_DEVICE_HUB_H_
#define ZOZURID_BOXSIM_BOX_DEVICE_HUB_H_

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/status/statusor.h"
#include "google/protobuf/descriptor.h"
#include "localdevice/notification.pb.h"
#include "localdevice/permission.pb.h"

namespace boxsim {

// The device API's services: localdevice.PermissionManager and
// localdevice.NotificationService.  A device API's server answers server
// reflection and health for them (reflection.h), so that generic tools can
// list and call them.
const std::vector<const google::protobuf::ServiceDescriptor*>& DeviceApiServices();

class DeviceHub {
 public:
  // What answers the calls of one device.
  class Device {
   public:
    virtual ~Device() = default;
    // A call for the device is coming: it counts as in flight until the
    // reactor the device gives for it is done.  Called under the hub's
    // lock, so that a Port::Close that returned has seen every call that
    // reached the device.
    virtual void Admit() = 0;
    // The calls; `peer` is the peer of the client's own connection.
    virtual grpc::ServerUnaryReactor* RequestAuthToken(
        grpc::CallbackServerContext* ctx,
        const ::cloud::zozurid::apis::localdevice::RequestAuthTokenRequest* req,
        ::cloud::zozurid::apis::localdevice::RequestAuthTokenResponse* resp,
        const std::string& peer) = 0;
    virtual grpc::ServerUnaryReactor* Notify(
        grpc::CallbackServerContext* ctx,
        const ::cloud::zozurid::apis::localdevice::NotifyRequest* req,
        ::cloud::zozurid::apis::localdevice::NotifyResponse* resp,
        const std::string& peer) = 0;
  };

  // One device's port.
  class Port {
   public:
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port();  // Close()

    const std::string& address() const { return address_; }  // "127.0.0.1:port"

    // Stops listening (connections are refused from then on) and resets
    // every connection the port carries, so that the calls on them end;
    // once it returns, no further call reaches the device.  Idempotent.
    void Close();

   private:
    friend class DeviceHub;
    Port(std::shared_ptr<DeviceHub> hub, int id, std::string address)
        : hub_(std::move(hub)), id_(id), address_(std::move(address)) {}

    std::shared_ptr<DeviceHub> hub_;
    int id_;
    std::string address_;
    bool closed_ = false;
  };

  // Serves on a port of 127.0.0.1 with `cert_pem` and `key_pem`, and
  // admits clients whose certificate chains to `client_ca_pem`.
  static absl::StatusOr<std::shared_ptr<DeviceHub>> Start(const std::string& cert_pem,
                                                          const std::string& key_pem,
                                                          const std::string& client_ca_pem);

  DeviceHub(const DeviceHub&) = delete;
  DeviceHub& operator=(const DeviceHub&) = delete;
  ~DeviceHub();  // stops serving; every port must be closed by then

  // A port of its own on 127.0.0.1 for `device`, which must outlive the
  // port's Close.
  absl::StatusOr<std::unique_ptr<Port>> Listen(Device* device);

  struct Impl;

 private:
  explicit DeviceHub(std::unique_ptr<Impl> impl);
  void Close(int port_id);

  std::unique_ptr<Impl> impl_;
  std::weak_ptr<DeviceHub> self_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_DEVICE_HUB_H_

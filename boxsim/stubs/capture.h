// A capture: what a proxy's target answered, kept as stubs in a registry
// file that another emulator serves again with --registry.
//
//   auto capture = Capture::Open("captured.json", registry_text);
//   (*capture)->Add(answer);  // for each ProxiedAnswer (below)
//
// The file is always a whole registry: `registry` (the capturing emulator's
// own, as JSON text) with every key it has, its "stubs" first and then one
// stub per distinct method and request that the target answered, the first
// answer winning:
//
//   {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get",
//    "match": {...the request, every field (stubs.h's canonical form)...},
//    "reply": {...}                         (or "replies": [...] for a stream)
//    "error": {"code": "NOT_FOUND", "message": "...",   (when not OK)
//              "details": [...]}                        (when it has some)
//    "header": {...}, "trailer": {...}}                 (when there are any)
//
// The error's details (error_details.h) are written in Protocol Buffers
// JSON with their "@type", those of types that no stub can give left out
// and named in the error's "comment".  A method whose requests stream
// matches its first request.  Header and
// trailer keep the entries a stub can give (not "grpc-...", not "...-bin",
// printable ASCII).  Every text of an answer (reply fields, the status
// text, metadata) is written with each "{{" as {{"{{"}}, so that stub
// templates give it back as it came.  Replies are written in full, secrets
// included: the file is for the one who captured them.  A stream with more
// replies than the gateway keeps for it (gateway/service.cc) becomes a stub
// of its first replies, with a "comment" that says how many came.
//
// What a captured stub matches on can be narrowed (CaptureMatch below), so
// that a replay does not miss for a field that changes on every call, such
// as a time or a request id: named fields left out everywhere, or for one
// method only the fields named.  Two calls whose narrowed requests are
// equal make one stub, the first answer winning.
//
// Devices that the box learned of from the target (the devices of a
// listing, which it emulates) are kept as devices of their users in the
// registry's "users" (AddDevice): a replay lists them with device APIs of
// its own.  A user that the registry lacks is added with them, as a user of
// role "user".
//
// A FILE that holds a registry already (an earlier capture, say) is added
// to: its stubs stay, after the registry's own (a stub the registry has
// too is kept once), and the new ones come after them; a call whose stub
// it holds already (the same method and match) adds none.  Its users stay
// too: those the registry lacks are added whole, and devices that a user of
// the registry lacks are added to it.  A FILE that is
// there but holds no registry is never written over.
//
// The file is written whole to a temporary file in its folder, synced and
// renamed over FILE, so that it is a whole registry at every moment: at
// Open, then off the callers' path by a writer thread of its own, which
// writes the latest state once something changed, at most once every
// `every` (a burst of new stubs costs one write), and at last by Write and
// on destruction.  The folder is opened at Open, so that the file stays
// where it was named when the emulator later puts a private /vuzuzi over
// the host's.  Thread-safe.

#ifndef ZOZURID_BOXSIM_STUBS_CAPTURE_H_
#define ZOZURID_BOXSIM_STUBS_CAPTURE_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/base/files.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {

// What the target answered one call, for a capture: the method, its first
// request and the replies (encoded, as they came), the status (with its
// details, grpc_util.h's FromGrpc), and the
// header and trailer metadata (gRPC's own entries left out).
struct ProxiedAnswer {
  const google::protobuf::MethodDescriptor* method = nullptr;
  std::string request;
  std::vector<std::string> replies;
  size_t replies_left_out = 0;  // replies that came after `replies`, not kept
  absl::Status status;
  Metadata header;
  Metadata trailer;
  // Whether the caller got other replies than these: the box passed back
  // what it made of them (a listing of end devices pointed at devices it
  // emulates).  Such an answer makes no stub.
  bool rewritten = false;
};

// Which fields of a request a captured stub's "match" keeps.  Names are
// those of the stubs' JSON (lowerCamel, as "match" writes them).
struct CaptureMatch {
  // Fields left out of every captured match, at any depth.
  std::vector<std::string> ignore;
  // Per method ("package.Service/Rpc"): the only fields its captured stubs
  // match on, each a path of names into the request ("file.path").
  std::map<std::string, std::vector<std::string>> only;

  // Checks that every method and field named is one of the gateway's, and
  // writes each as stubs do (methods without a leading "/", fields by
  // their JSON names); an error names the first that is not.  A field of
  // a list or a map cannot be chosen: those match whole.
  absl::Status Resolve();
};

class Capture {
 public:
  // Writes `path` with `registry` (JSON text; its "stubs" kept), the stubs
  // of the registry `path` holds already (if any), and no captured stub
  // yet.  An error says why it cannot be written, or that `path` holds
  // something other than a registry.  The writer thread tells `on_error`
  // (when given) why a later write failed.  An error when `match` does
  // not resolve.
  static absl::StatusOr<std::unique_ptr<Capture>> Open(
      const std::string& path, absl::string_view registry, CaptureMatch match = {},
      std::function<void(const absl::Status&)> on_error = nullptr,
      std::chrono::milliseconds every = std::chrono::seconds(1));

  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Writes the file if it changed since it was last written.
  ~Capture();

  // Adds the stub of `answer`, for the writer thread to write, unless a
  // stub of its method and (narrowed) request is there already (then
  // false).  An
  // error when the answer makes no stub (a reply that does not decode as
  // the reply type, or too large).  Never waits for the file.
  absl::StatusOr<bool> Add(const ProxiedAnswer& answer);

  // Keeps `device`, a device of the user `uid` in the registry's form (an
  // object with "id", compact JSON), unless one of that uid and id was
  // kept already (then false), for the writer thread to write; a device
  // of that id that the registry gives the user stays as it is.  An error when
  // `device` is not such an object.  Never waits for the file.
  absl::StatusOr<bool> AddDevice(const std::string& uid, absl::string_view device);

  // The registry from now on, for a registry read again, for the writer
  // thread to write.  An error when `registry` is no JSON object.
  absl::Status SetRegistry(absl::string_view registry);

  // Writes the file now, as it is, and waits for it (at exit).
  absl::Status Write();

  // The stubs captured so far (those the file held before not counted).
  size_t size() const;
  // The devices kept so far (AddDevice).
  size_t devices() const;

 private:
  Capture() = default;
  void Changed();
  void Writer();
  // Writes the latest state; writes one at a time, in the order of the
  // states they take.
  absl::Status WriteLatest();

  // The request of `method` as a captured stub matches it.
  rapidjson::Document Narrowed(const google::protobuf::Message& request,
                               const std::string& method) const;

  CaptureMatch match_;
  std::function<void(const absl::Status&)> on_error_;
  std::chrono::milliseconds every_{0};
  Mutex write_mu_;  // held through a write of the file
  std::unique_ptr<AtomicFile> file_ ABSL_GUARDED_BY(write_mu_);

  mutable Mutex mu_;  // over the members below
  CondVar cv_;
  std::shared_ptr<const std::string> registry_ ABSL_GUARDED_BY(mu_);        // compact, "stubs" included
  // Set at Open, then only read.
  std::vector<std::string> earlier_;  // the stubs the file held at Open, compact JSON
  std::vector<std::string> earlier_users_;  // its users, compact JSON
  // Devices kept by AddDevice, in order, as users with that one device
  // (compact JSON), and their uid and id.
  std::vector<std::string> devices_ ABSL_GUARDED_BY(mu_);
  std::set<std::pair<std::string, std::string>> device_ids_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> seen_ ABSL_GUARDED_BY(mu_);                         // method and canonical request
  std::vector<std::shared_ptr<const std::string>> stubs_ ABSL_GUARDED_BY(mu_);  // captured, compact JSON
  bool changed_ ABSL_GUARDED_BY(mu_) = false;  // since the file was last written
  bool stale_ ABSL_GUARDED_BY(mu_) = false;    // the last write failed
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_CAPTURE_H_

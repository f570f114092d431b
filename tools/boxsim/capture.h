// A capture: what a proxy's target answered, kept as stubs in a registry
// file that another emulator serves again with --registry.
//
//   auto capture = Capture::Open("captured.json", registry_text);
//   (*capture)->Add(answer);  // for each ProxiedAnswer (proxy.h)
//
// The file is always a whole registry: `registry` (the capturing emulator's
// own, as JSON text) with every key it has, its "stubs" first and then one
// stub per distinct method and request that the target answered, the first
// answer winning:
//
//   {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get",
//    "match": {...the request, every field (stubs.h's canonical form)...},
//    "reply": {...}                         (or "replies": [...] for a stream)
//    "error": {"code": "NOT_FOUND", "message": "..."}   (when not OK)
//    "header": {...}, "trailer": {...}}                 (when there are any)
//
// A method whose requests stream matches its first request.  Header and
// trailer keep the entries a stub can give (not "grpc-...", not "...-bin",
// printable ASCII).  Every text of an answer (reply fields, the status
// text, metadata) is written with each "{{" as {{"{{"}}, so that stub
// templates give it back as it came.  Replies are written in full, secrets
// included: the file is for the one who captured them.  A stream with more
// replies than the gateway keeps for it (gateway_service.cc) becomes a stub
// of its first replies, with a "comment" that says how many came.
//
// The file is written whole to a temporary file in its folder, synced and
// renamed over FILE: at Open, after each new stub, and on Write.  The
// folder is opened at Open, so that the file stays where it was named when
// the emulator later puts a private /vuzuzi over the host's.  Thread-safe.

#ifndef ZOZURID_TOOLS_BOXSIM_CAPTURE_H_
#define ZOZURID_TOOLS_BOXSIM_CAPTURE_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/files.h"
#include "boxsim/proxy.h"

namespace boxsim {

class Capture {
 public:
  // Writes `path` with `registry` (JSON text; its "stubs" kept) and no
  // captured stub yet.  An error says why it cannot be written.
  static absl::StatusOr<std::unique_ptr<Capture>> Open(const std::string& path,
                                                       absl::string_view registry);

  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  // Adds the stub of `answer` and writes the file, unless a stub of its
  // method and request is there already (then false and nothing written).
  // An error when the answer makes no stub (a reply that does not decode as
  // the reply type, or too large) or the file cannot be written.
  absl::StatusOr<bool> Add(const ProxiedAnswer& answer);

  // The registry from now on, for a registry read again; writes the file.
  absl::Status SetRegistry(absl::string_view registry);

  // Writes the file again.
  absl::Status Write();

  // The stubs captured so far.
  size_t size() const;

 private:
  Capture() = default;
  absl::Status WriteLocked();

  mutable std::mutex mu_;
  std::unique_ptr<AtomicFile> file_;
  std::string registry_;             // compact, "stubs" included
  std::set<std::string> seen_;       // method and canonical request
  std::vector<std::string> stubs_;   // captured, compact JSON
};

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_CAPTURE_H_

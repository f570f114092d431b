// Many boxes in one emulator, so that the tests of a suite can run at once,
// each in a box of its own.
//
// The first box is the emulator's own, made by Start and kept until
// Shutdown: it writes the credential files and serves its Unix socket (and
// --tcp) as EmulatorOptions say.  Every box made later by Create shares the
// first box's credentials (the box CA, the application's certificate and
// key, the device certificate), so that the credential files of the first
// serve every box; its gateway listens without TLS on a port of its own of
// BoxesOptions::host, and it has users, devices (each device API on a port
// of its own, all on one DeviceHub), stubs, a journal, deliveries, faults
// and a reset of its own.
//
//   boxsim::BoxesOptions o;
//   o.first.certs_dir = "/vuzuzi/run/certs";
//   o.first.socket_path = "/vuzuzi/run/sys/raz-apis.socket";
//   auto boxes = boxsim::Boxes::Start(registry, std::move(o));
//   auto box = (*boxes)->Create(nullptr);       // as the registry says
//   ... call (*box)->gateway(), "127.0.0.1:PORT" ...
//   (*boxes)->Close((*box)->id());
//
// A box made later closes when Close is called or, by itself, once it has
// gone unused for BoxesOptions::idle: no call reached it, nothing asked
// for it by id (Find), and nothing held it in use (InUse) or had a call in
// flight on its gateway.  Closing stops its gateway and device APIs (their
// ports refuse connections from then on, calls in flight end); its memory
// goes with the last handle to it.  Ids are "b1", "b2", ... in the order
// made, never given twice; the first box is "b0".
//
// All methods are thread-safe.

#ifndef ZOZURID_BOXSIM_BOX_BOXES_H_
#define ZOZURID_BOXSIM_BOX_BOXES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "boxsim/base/sync.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/registry.h"

namespace boxsim {

struct BoxesOptions {
  static constexpr size_t kDefaultMaxBoxes = 256;
  static constexpr std::chrono::minutes kDefaultIdle{10};

  // The first box: its credential files, socket and --tcp, its key type and
  // app serial (which make the credentials every box shares), callbacks,
  // journal size and proxy.  Boxes made later take the same options but
  // for the files, the socket and the TCP address.
  EmulatorOptions first;
  // Called for each box made later, with its id, before it starts: to name
  // the box in what its callbacks tell, say.
  std::function<void(const std::string& id, EmulatorOptions& options)> prepare;
  // Where the gateways of the boxes made later listen, each on a port of
  // its own: "127.0.0.1", "::1", "localhost", ...
  std::string host = "127.0.0.1";
  size_t max_boxes = kDefaultMaxBoxes;  // at once, besides the first
  std::chrono::steady_clock::duration idle = kDefaultIdle;
  // Told when a box made later opens or closes, in a line such as
  // `box b1 closed: unused for 10m`; on the thread that made or closed it.
  std::function<void(const std::string&)> on_box;
};

// One box and what is known of its use.
class Box {
 public:
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box();  // shuts the emulator down

  const std::string& id() const { return id_; }
  bool first() const { return first_; }
  Emulator& emulator() { return *emulator_; }
  // The gateway's plain TCP address, "host:port"; for the first box its
  // --tcp address, empty without one.
  const std::string& gateway() const { return emulator_->gateway().tcp_address(); }

  std::chrono::system_clock::time_point created() const { return created_; }
  // When it was last used: a call of its gateway or a device API done, or
  // a Find or InUse for it.
  std::chrono::system_clock::time_point last_used() const;
  uint64_t calls() const { return usage_->calls; }  // the calls done, all told
  bool closed() const { return usage_->closed; }

  // Holds the box in use while the handle lives (a console request that
  // waits or streams, say): it does not close for being idle.
  std::shared_ptr<void> InUse();

 private:
  friend class Boxes;

  // What the box's own callbacks and its handles update.
  struct Usage {
    std::atomic<int64_t> last_used{0};  // steady clock, in its own ticks
    std::atomic<uint64_t> calls{0};
    std::atomic<int> held{0};
    std::atomic<bool> closed{false};
    void Touch();
    // Makes the on_call of `o` tell `usage` of each call done.
    static void Follow(const std::shared_ptr<Usage>& usage, EmulatorOptions& o);
  };

  Box(std::string id, bool first, std::shared_ptr<Usage> usage)
      : id_(std::move(id)), first_(first), usage_(std::move(usage)) {
    usage_->Touch();  // made: used as of now
  }

  // Idle for at least `idle` as of `now`, and nothing holds it.
  bool IdleFor(std::chrono::steady_clock::duration idle,
               std::chrono::steady_clock::time_point now) const;
  void Close();

  const std::string id_;
  const bool first_;
  const std::chrono::system_clock::time_point created_ = std::chrono::system_clock::now();
  const std::shared_ptr<Usage> usage_;
  std::unique_ptr<Emulator> emulator_;
};

class Boxes {
 public:
  static constexpr char kFirstId[] = "b0";

  // Makes the shared credentials and starts the first box from `registry`.
  static absl::StatusOr<std::unique_ptr<Boxes>> Start(const Registry& registry,
                                                      BoxesOptions options);

  Boxes(const Boxes&) = delete;
  Boxes& operator=(const Boxes&) = delete;
  ~Boxes();  // Shutdown()

  Emulator& first() { return first_->emulator(); }

  // Makes a box from `registry`, or from the registry that boxes are made
  // from (SetRegistry) when null.  RESOURCE_EXHAUSTED when max_boxes boxes
  // besides the first are open, with a message that names the limit;
  // UNAVAILABLE once Shutdown began; else whatever starting the box met.
  // `seed` is the seed of its draws (none: a random one).
  absl::StatusOr<std::shared_ptr<Box>> Create(const Registry* registry,
                                              std::optional<uint64_t> seed = std::nullopt);

  // The box `id` (the first's is kFirstId), marked as used now; NOT_FOUND,
  // naming the id, when there is none (never made, or closed).
  absl::StatusOr<std::shared_ptr<Box>> Find(const std::string& id);

  // Every open box, the first first, then in the order they were made.
  std::vector<std::shared_ptr<Box>> List() const;

  // Closes the box `id`: NOT_FOUND as Find, FAILED_PRECONDITION for the
  // first box, which closes only with the emulator.
  absl::Status Close(const std::string& id);

  // Boxes made without a registry of their own are made from `registry`
  // from now on (the first box's, until then).
  void SetRegistry(const Registry& registry);

  size_t max_boxes() const { return options_.max_boxes; }

  // Closes every box, the first too, and makes no more.  Idempotent.
  void Shutdown();

 private:
  explicit Boxes(BoxesOptions options) : options_(std::move(options)) {}

  // Closes the boxes unused for options_.idle, until Shutdown.
  void Reap();
  // Closes `box`, taken out of boxes_ already, and says why.
  void CloseBox(const std::shared_ptr<Box>& box, const std::string& why);

  const BoxesOptions options_;
  std::shared_ptr<DeviceHub> hub_;  // every box's device APIs
  std::shared_ptr<Box> first_;

  mutable Mutex mu_;
  CondVar cv_;  // stopping_ became true
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  Registry registry_ ABSL_GUARDED_BY(mu_);
  uint64_t next_ ABSL_GUARDED_BY(mu_) = 1;     // the number of the next id
  size_t starting_ ABSL_GUARDED_BY(mu_) = 0;   // boxes being made, counted against the limit
  std::map<uint64_t, std::shared_ptr<Box>> boxes_ ABSL_GUARDED_BY(mu_);  // by the number of their id
  std::thread reaper_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_BOXES_H_

// The stubs of a running box: the registry's, and those added while it
// runs (through the console's API), in the order they are tried, with how
// often each answered.
//
//   StubTable table;
//   table.SetRegistry(*registry.stubs);
//   auto ids = table.Add(*batch);          // tried before the registry's
//   StubTable::Choice c = table.Choose(method, request, metadata);
//   if (c.stub) ... answer with *c.stub ...
//
// Order: by "priority", higher first; among stubs of equal priority (all,
// when none gives one) added stubs first, the most recently added batch
// first (a batch in its own order), then the registry's in file order.  Each stub has an
// id that stays the same while the box runs: "reg-N" for the registry's
// N-th entry, "api-N" for the N-th stub added.  A stub with "times" is
// passed over once it has answered that many calls, and a stub with a
// "state" while its scenario is in another (scenario.h).  The table keeps
// the box's scenario states: Choose moves a scenario as it counts its stub,
// under one lock, so that of concurrent calls exactly one sees the state
// that a stub moves on from.
//
// Draws (draw.h): the table numbers the calls it chooses for, 1, 2, ...
// in the order Choose is entered, and each call draws with the table's
// seed, its number and the draw's index within the call: first one draw
// for each stub with "chance" that applies, in the order tried, then the
// answering stub's delay when it is drawn (two draws when lognormal).  So
// calls made one after another replay exactly with the same seed; calls
// that overlap in time replay when they reach the box in the same order.
// Reset starts the numbering again.  Quotas (quota.h) are counted here
// too, per stub; Reset empties their windows.
//
// All methods are thread-safe; Choose is exact about "times" under
// concurrent calls.
//
// Choose does not scan every stub of the method: per method the stubs are
// indexed by the canonical value of the one top-level key of their match
// that Stub::index_key names, so a call looks at the stubs its request's
// values select, merged in order with the stubs that no index serves.

#ifndef ZOZURID_BOXSIM_STUBS_TABLE_H_
#define ZOZURID_BOXSIM_STUBS_TABLE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "boxsim/base/sync.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/quota.h"
#include "boxsim/stubs/scenario.h"
#include "boxsim/stubs/stubs.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {

class StubTable {
 public:
  StubTable() = default;
  StubTable(const StubTable&) = delete;
  StubTable& operator=(const StubTable&) = delete;

  // One stub as listed.
  struct Listed {
    std::string id;
    bool from_registry = false;
    std::shared_ptr<const Stub> stub;
    int hits = 0;  // calls it answered
  };

  // What answers a call: the stub (null when none applies) with its id, and
  // when none applies, the stub of the method that came closest, by its id,
  // and why it did not apply (its scenario's state, as scenario.h words it,
  // when that alone kept it from applying) ("reg-1 (match.id is \"t2\", the request has
  // \"t3\")", secrets redacted as WhyNot does); empty when the method has no
  // stub at all.
  // `delay` is how long the stub waits, drawn or fixed; `drawn` what the
  // call drew (journal/call_log.h's CallDraws); `refusal`, when not
  // OK, how the call is answered instead: the stub's quota is spent, or,
  // with no stub and `id` the quota's name ("quotas[0]"), a quota of the
  // method.
  struct Choice {
    std::shared_ptr<const Stub> stub;
    std::string id;
    std::string closest;
    std::chrono::microseconds delay{0};
    CallDraws drawn;
    absl::Status refusal;
  };

  // The quotas of whole methods (quota.h) from now on; their windows
  // start afresh.
  void SetQuotas(std::vector<MethodQuota> quotas);
  std::vector<MethodQuota> quotas() const;

  // The seed of the draws from now on (0 until set).
  void SetSeed(uint64_t seed);
  uint64_t seed() const;

  // Replaces the registry's stubs (added ones stay); their counters and
  // deletions start afresh.
  void SetRegistry(const Stubs& stubs);

  // Adds `batch` before every stub there is; returns the new ids in order.
  std::vector<std::string> Add(const Stubs& batch);

  // Removes the stub `id` (a registry stub until Reset); false when there
  // is none.
  bool Remove(const std::string& id);
  // Puts `stub` in the place of the stub `id` in force (among the stubs of
  // its own priority), under the same id,
  // its counter at zero and its quota's windows empty; a registry stub comes back as the registry has it
  // at Reset.  False when no stub `id` is in force.
  bool Replace(const std::string& id, std::shared_ptr<const Stub> stub);
  // Removes every added stub; says how many there were.
  size_t RemoveAdded();
  // Added stubs gone, the registry's back, every counter at zero, every
  // scenario in "Started", the draws and quotas afresh.
  void Reset();

  // The stubs in force, in the order they are tried.
  std::vector<Listed> List() const;
  size_t size() const;

  // A scenario that a stub in force names, and its state.
  struct Scenario {
    std::string name;
    std::string state;
  };
  // Every scenario some stub in force names, sorted by name.
  std::vector<Scenario> Scenarios() const;
  // Puts scenario `name` in `state`; false when no stub in force names it.
  bool SetScenario(const std::string& name, const std::string& state);

  // The first stub in order that applies to a call of `method` with
  // `request` and `metadata`; counts it as answering.
  Choice Choose(const google::protobuf::MethodDescriptor& method,
                const google::protobuf::Message& request, const Metadata& metadata);

 private:
  struct Entry {
    std::string id;
    bool from_registry = false;
    std::shared_ptr<const Stub> stub;
    int hits = 0;
    bool removed = false;  // registry stubs only, until Reset
    std::shared_ptr<const Stub> original;  // registry stubs only: as the registry has it
  };

  // The stubs of one method in force, in the order they are tried, and
  // their positions in that order by Stub::index_key and index_value.
  struct MethodStubs {
    std::vector<Entry*> order;
    bool any_match = false;      // whether a request's canonical form is needed
    std::vector<uint32_t> scan;  // positions of the stubs no index serves
    // Per indexed key name (few per method), index_value -> positions, ascending.
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<uint32_t>>>
        by_value;
  };

  class Candidates;
  class CallDrawer;

  // The stubs in force in the order they are tried.
  std::vector<Entry*> InForceLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Rebuilds by_method_ after a change.
  void IndexLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // The steps of Choose, in order.  A call that a quota of its method
  // refuses: the refusal, counted in the quota's window.
  std::optional<Choice> RefuseByMethodQuota(const google::protobuf::MethodDescriptor& method,
                                            const Metadata& metadata)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The positions of the stubs of `m` that the request `got` (canonical
  // form, null when none is needed) may select, by the index.
  static Candidates CandidatesFor(const MethodStubs& m, const rapidjson::Value* got);
  // Whether `e` may answer the call: its match and metadata apply, it has
  // answers left and its scenario is in its state.
  bool Eligible(const Entry& e, const rapidjson::Value* got, const Metadata& metadata) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether `e` passes its "chance" (true when it has none), drawing once
  // into `drawn` when it has one; the first stub passed over is named in
  // `passed_over`.
  static bool PassesChance(const Entry& e, CallDrawer& draws, CallDraws* drawn,
                           std::string* passed_over);
  // `e` answers: its quota's check, its delay (drawn or fixed), and, when
  // admitted, its hit and its scenario's move.
  Choice Answer(Entry& e, const google::protobuf::MethodDescriptor& method,
                const Metadata& metadata, CallDrawer& draws, CallDraws drawn)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // None answers: the stub of `m` that came closest (the one the draw
  // passed over first, else the one whose conditions held most, the first
  // of equals) and why.
  Choice Closest(const MethodStubs& m, const rapidjson::Value* got, const Metadata& metadata,
                 const std::string& passed_over) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;
  std::vector<std::shared_ptr<Entry>> added_ ABSL_GUARDED_BY(mu_);     // newest first
  std::vector<std::shared_ptr<Entry>> registry_ ABSL_GUARDED_BY(mu_);  // file order
  // Per method, the stubs in force in the order they are tried.  The
  // entries they point to are guarded by mu_ too.
  std::unordered_map<const google::protobuf::MethodDescriptor*, MethodStubs> by_method_
      ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  ScenarioStates scenarios_ ABSL_GUARDED_BY(mu_);
  uint64_t seed_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t calls_ ABSL_GUARDED_BY(mu_) = 0;  // calls numbered for draws
  QuotaWindows quotas_ ABSL_GUARDED_BY(mu_);
  std::vector<MethodQuota> method_quotas_ ABSL_GUARDED_BY(mu_);
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_TABLE_H_

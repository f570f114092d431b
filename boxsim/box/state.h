// The emulated box's state as the gateway, the device APIs and the console
// share it: the users with their roles and profiles as UserManager
// describes them, their end devices as the gateway lists them, with
// the fault in force on each, every notification a device accepted, and the
// journal of the most recent calls (of the gateway and of the device APIs),
// each kept from its start, in the order they started.  Whoever changes it goes through this one
// object; whoever shows it reads a snapshot and follows the changes.
//
//   auto state = std::make_shared<boxsim::BoxState>();
//   int id = state->Subscribe([](const boxsim::BoxState::Event& e) { ... });
//   state->RecordDelivery(d);   // every subscriber hears of it, in order
//   state->Unsubscribe(id);
//
// All methods are thread-safe.  Subscribers are called one event at a time,
// in the order of the changes, on the thread that made the change and never
// under the state's lock: they may read the state, but must not change it.

#ifndef ZOZURID_BOXSIM_BOX_STATE_H_
#define ZOZURID_BOXSIM_BOX_STATE_H_

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "boxsim/base/sync.h"
#include "boxsim/box/device.h"
#include "boxsim/box/registry.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/journal/call_sink.h"
#include "boxsim/journal/journal.h"
#include "common/end_device.pb.h"
#include "common/users.pb.h"

namespace boxsim {

using EndDevice = ::cloud::zozurid::apis::common::EndDevice;
// One user: uid, role and profile, as QueryUserInfo answers it.
using UserInfo = ::cloud::zozurid::apis::common::UserInfo;

// One notification that a device of the registry accepted.
struct Delivery {
  std::chrono::system_clock::time_point time;
  std::string uid;
  std::string device_id;
  std::string device_name;  // the remark name, else the name; may be empty
  Notification notification;
};

// One end device of one user.
struct DeviceState {
  std::string uid;
  EndDevice listed;         // what ListEndDevices reports for it
  RegistryFault fault;      // the misbehaviour in force
  bool device_api = false;  // whether it serves a device API at all
};

// The gateway's last outage: whether it is down now, when it went down,
// when it is to answer again, and (once it does) when it did.  Past its
// end, a gateway that cannot serve again stays down, the outage active,
// and `error` says why (empty otherwise).
struct OutageState {
  bool active = false;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ends;
  std::optional<std::chrono::system_clock::time_point> ended;
  std::string error;
  // The gateway kept its connections, answering UNAVAILABLE (else it
  // refused them).
  bool keeps_connections = false;
};

class BoxState final : public CallSink {
 public:
  struct Snapshot {
    std::vector<UserInfo> users;       // every user, in the order added
    std::vector<DeviceState> devices;  // by user, then in the order added
    std::vector<Delivery> deliveries;  // oldest first
    std::vector<GatewayCall> calls;    // the journal, in the order started
    // Why the registry file last read could not be used; empty when it could.
    std::string registry_error;
    // What the registry grants: the permissions the application holds, by
    // name.
    std::vector<std::string> app_permissions;
    // The gateway's last outage; none when there was none.
    std::optional<OutageState> outage;
  };

  // What changed.  `device` is the device's new state (for kDeviceRemoved,
  // its last one); `delivery` and `call` (a call started or done) are set
  // for their kinds only; kState says that much changed at once (a reset, a
  // cleared journal, a registry read again) and carries the whole `state`.
  struct Event {
    enum class Kind { kDevice, kDeviceRemoved, kDelivery, kCall, kState, kOutage };
    Kind kind;
    DeviceState device;
    Delivery delivery;
    GatewayCall call;
    std::shared_ptr<const Snapshot> state;
    OutageState outage;  // kOutage: the outage began or ended
  };

  // Which calls of the journal (journal/journal.h).
  using CallFilter = Journal::Filter;

  static constexpr size_t kDefaultJournal = Journal::kDefaultCalls;
  static constexpr size_t kDefaultJournalBytes = Journal::kDefaultBytes;

  // Keeps at most `max_deliveries` deliveries, and at most `max_calls`
  // journal entries that hold at most `max_call_bytes` in all (CallBytes;
  // the oldest go, the newest always stays).  Each entry is bounded too
  // (call_log.h's BoundCall).
  explicit BoxState(size_t max_deliveries = 500, size_t max_calls = kDefaultJournal,
                    size_t max_call_bytes = kDefaultJournalBytes)
      : max_records_(max_deliveries), journal_(max_calls, max_call_bytes) {}

  BoxState(const BoxState&) = delete;
  BoxState& operator=(const BoxState&) = delete;

  // Adds `uid` as a user (with no devices, role normal) unless it is one
  // already.
  void AddUser(const std::string& uid);

  // The users, whose uid and role the access policy judges callers by, and
  // whom UserManager's built-in answers list and change.  Subscribers hear
  // of each change with a kState event.
  std::vector<UserInfo> Users() const;
  // The user `uid`; NOT_FOUND when there is none.
  absl::StatusOr<UserInfo> FindUser(const std::string& uid) const;
  // Whether `uid` is an admin; nullopt when it is no user.
  std::optional<bool> Admin(const std::string& uid) const;
  // Adds a user with `devices` (none by default); ALREADY_EXISTS when its
  // uid is taken.
  absl::Status CreateUser(UserInfo user, std::vector<DeviceState> devices = {});
  // Applies `change` to the user `uid` (its uid stays) and returns it
  // changed; NOT_FOUND when there is none.
  absl::StatusOr<UserInfo> UpdateUser(const std::string& uid,
                                      const std::function<void(UserInfo&)>& change);
  // Drops the user `uid` and its devices; false when there was none.
  bool DeleteUser(const std::string& uid);
  // Appends a device to its user's list; the user is added when new.
  void AddDevice(DeviceState device);
  // Replaces the user's devices with these listings (no device API, no fault).
  void SetListing(const std::string& uid, std::vector<EndDevice> listed);

  // The user's devices as ListEndDevices reports them, in order.
  std::vector<EndDevice> Listing(const std::string& uid) const;

  // The device `id` of `uid` (the first, should the id appear twice);
  // NOT_FOUND when there is none.
  absl::StatusOr<DeviceState> Find(const std::string& uid, const std::string& id) const;

  // Applies `change` to the device `id` of `uid` (to each, should the id
  // appear twice) and returns its new state; NOT_FOUND when there is none.
  absl::StatusOr<DeviceState> Update(const std::string& uid, const std::string& id,
                                     const std::function<void(DeviceState&)>& change);
  // Drops the device (each with that id); false when there was none.
  bool Remove(const std::string& uid, const std::string& id);

  void RecordDelivery(Delivery delivery);

  // The journal (journal/journal.h), as the calls of the box's gateway
  // and device APIs report to it (journal/call_sink.h); subscribers hear of
  // its changes as kCall events.  StartCall gives the entry's id, or 0 when
  // the call arrived before the journal was last emptied and is not
  // journaled.  A call done is told to the observer (SetCallObserver) as
  // the journal keeps it, journaled or not.
  uint64_t StartCall(GatewayCall call) override;
  void RecordCall(GatewayCall call) override;
  // A call still in flight that changed (Journal::Update).
  void UpdateCall(GatewayCall call) override;
  // Told of every call done from now on (RecordCall), on the thread that
  // recorded it, after the journal has it: the emulator's output lines and
  // --log, say.  Set it before the box serves.
  void SetCallObserver(std::function<void(const GatewayCall&)> observer);
  std::vector<GatewayCall> Calls(const CallFilter& filter) const;
  bool WaitForDone(const CallFilter& filter, size_t n,
                   std::chrono::steady_clock::time_point deadline) const;
  std::optional<GatewayCall> WaitForCall(uint64_t id,
                                         std::chrono::steady_clock::time_point deadline) const;
  // Journal::changes and Journal::WaitForChange.
  uint64_t JournalChanges() const;
  // How long the journal has been quiet (Journal::Quiet).
  std::chrono::steady_clock::duration JournalQuiet() const;
  bool WaitForJournalChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
  std::vector<GatewayCall> WaitForCalls(const CallFilter& filter, size_t n,
                                        std::chrono::steady_clock::time_point deadline) const;

  // Empties the journal and the deliveries.  Calls in flight are not
  // journaled when they end (RecordCall).
  void ClearJournal();

  // Replaces every user and device (a reset, a registry read again) and
  // forgets the deliveries and the journal when `clear` says so (as
  // ClearJournal).
  void Replace(std::vector<UserInfo> users, std::vector<DeviceState> devices, bool clear);

  // Says why the registry file read last could not be used ("" when it
  // could); shown with the state.
  void SetRegistryError(std::string error);

  // Sets what the registry grants (Snapshot::app_permissions); subscribers
  // hear of a change with a kState event.
  void SetGrants(std::vector<std::string> app_permissions);

  // The gateway went down or came back (gateway.h's Outage); subscribers
  // hear of it with a kOutage event.
  void SetOutage(const OutageState& outage);

  Snapshot snapshot() const;

  // Calls `on_event` with every change from now on, and returns an id for
  // Unsubscribe.  When `first` is given, it is called with the snapshot
  // before any event, so that no change falls between the two.
  int Subscribe(std::function<void(const Event&)> on_event,
                const std::function<void(const Snapshot&)>& first = nullptr);
  // After it returns, the subscriber is not called again.
  void Unsubscribe(int id);

 private:
  struct User {
    UserInfo info;
    std::vector<DeviceState> devices;
  };

  // The user `uid`, added (role normal) when it is none yet.
  User& UserLocked(const std::string& uid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The user `uid`; null when it is none.
  User* FindLocked(const std::string& uid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  const User* FindLocked(const std::string& uid) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Snapshot SnapshotLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Empties the journal and the deliveries; calls in flight stay out.
  void ClearLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Publish(const Event& event) ABSL_EXCLUSIVE_LOCKS_REQUIRED(publish_mu_);
  // Tells every subscriber the whole state; under publish_mu_ only.
  void PublishState() ABSL_EXCLUSIVE_LOCKS_REQUIRED(publish_mu_);

  const size_t max_records_;
  // Held while an event is published, so that subscribers see the changes
  // in order; taken before mu_ and never under it.
  Mutex publish_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::vector<User> users_ ABSL_GUARDED_BY(mu_);
  std::deque<Delivery> deliveries_ ABSL_GUARDED_BY(mu_);
  // Taken under mu_ when it changes with the users (a reset), so that a
  // snapshot sees both before or both after.
  Journal journal_;
  std::string registry_error_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> app_permissions_ ABSL_GUARDED_BY(mu_);
  std::optional<OutageState> outage_ ABSL_GUARDED_BY(mu_);
  std::function<void(const GatewayCall&)> call_observer_;  // set before calls come
  int next_subscriber_ ABSL_GUARDED_BY(publish_mu_) = 1;
  std::map<int, std::function<void(const Event&)>> subscribers_ ABSL_GUARDED_BY(publish_mu_);
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_STATE_H_

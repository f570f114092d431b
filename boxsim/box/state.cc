/*
 * Keeps the box's users, devices, deliveries, grants and last outage under mu_, and the calls in
 * journal_. A method that reports a change holds publish_mu_ from the edit to the last
 * subscriber's return, but gives up mu_ in between. Events therefore leave in the order of the
 * edits, while a subscriber can still call the reading methods, which take mu_ alone and return
 * copies. Small changes go out as an event with just the changed item; changes to users, grants or
 * the registry error go through PublishState, which sends a whole snapshot.
 */
#include "boxsim/box/state.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"

namespace boxsim {

namespace {

// Find and Update answer this both for an unknown user and for a known user without that device;
// only the text names the two keys.
absl::Status NoSuchDevice(const std::string& uid, const std::string& id) {
  return absl::NotFoundError(absl::StrCat("no device ", Quote(id), " for uid ", Quote(uid)));
}

absl::Status NoSuchUser(const std::string& uid) {
  return absl::NotFoundError(absl::StrCat("no user ", Quote(uid)));
}

}  // namespace

// The reference points into users_, a vector, so it holds only under mu_ and until the next user
// is added or erased.
BoxState::User& BoxState::UserLocked(const std::string& uid) {
  if (User* u = FindLocked(uid)) return *u;
  users_.emplace_back();
  users_.back().info.set_uid(uid);
  return users_.back();
}

BoxState::User* BoxState::FindLocked(const std::string& uid) {
  for (User& u : users_) {
    if (u.info.uid() == uid) return &u;
  }
  return nullptr;
}

const BoxState::User* BoxState::FindLocked(const std::string& uid) const {
  for (const User& u : users_) {
    if (u.info.uid() == uid) return &u;
  }
  return nullptr;
}

void BoxState::AddUser(const std::string& uid) {
  MutexLock publish(&publish_mu_);
  MutexLock lock(&mu_);
  UserLocked(uid);
}

std::vector<UserInfo> BoxState::Users() const {
  MutexLock lock(&mu_);
  std::vector<UserInfo> out;
  out.reserve(users_.size());
  for (const User& u : users_) out.push_back(u.info);
  return out;
}

absl::StatusOr<UserInfo> BoxState::FindUser(const std::string& uid) const {
  MutexLock lock(&mu_);
  const User* u = FindLocked(uid);
  if (u == nullptr) return NoSuchUser(uid);
  return u->info;
}

// Three answers: true, false for a known user with another role, and nullopt for an unknown uid,
// which a caller must test before using the value.
std::optional<bool> BoxState::Admin(const std::string& uid) const {
  MutexLock lock(&mu_);
  const User* u = FindLocked(uid);
  if (u == nullptr) return std::nullopt;
  return u->info.role() == ::cloud::zozurid::apis::common::ROLE_ADMIN;
}

absl::Status BoxState::CreateUser(UserInfo user, std::vector<DeviceState> devices) {
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    if (FindLocked(user.uid()) != nullptr) {
      return absl::AlreadyExistsError(absl::StrCat("user ", Quote(user.uid()), " exists"));
    }
    // Reached only when the uid is free: the early return above leaves the state as it was and
    // publishes nothing.
    users_.push_back(User{std::move(user), std::move(devices)});
  }
  // PublishState takes mu_ itself for the snapshot, so the block above must have ended first.
  PublishState();
  return absl::OkStatus();
}

absl::StatusOr<UserInfo> BoxState::UpdateUser(const std::string& uid,
                                              const std::function<void(UserInfo&)>& change) {
  MutexLock publish(&publish_mu_);
  UserInfo now;
  {
    MutexLock lock(&mu_);
    User* u = FindLocked(uid);
    if (u == nullptr) return NoSuchUser(uid);
    // Runs under mu_, so `change` must not call back into this object.
    change(u->info);
    // `change` gets the whole UserInfo and could overwrite the uid, by which every lookup finds
    // the user; this puts it back.
    u->info.set_uid(uid);
    now = u->info;
  }
  PublishState();
  return now;
}

bool BoxState::DeleteUser(const std::string& uid) {
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    auto it = std::find_if(users_.begin(), users_.end(),
                           [&](const User& u) { return u.info.uid() == uid; });
    if (it == users_.end()) return false;
    users_.erase(it);
  }
  PublishState();
  return true;
}

void BoxState::AddDevice(DeviceState device) {
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    // Copied, not moved, because the event below still needs the device.
    UserLocked(device.uid).devices.push_back(device);
  }
  Publish(Event{Event::Kind::kDevice, std::move(device), {}, {}, nullptr});
}

void BoxState::SetListing(const std::string& uid, std::vector<EndDevice> listed) {
  MutexLock publish(&publish_mu_);
  MutexLock lock(&mu_);
  User& user = UserLocked(uid);
  user.devices.clear();
  for (EndDevice& d : listed) user.devices.push_back(DeviceState{uid, std::move(d), {}, false});
}

std::vector<EndDevice> BoxState::Listing(const std::string& uid) const {
  MutexLock lock(&mu_);
  std::vector<EndDevice> out;
  if (const User* u = FindLocked(uid)) {
    for (const DeviceState& d : u->devices) out.push_back(d.listed);
  }
  return out;
}

absl::StatusOr<DeviceState> BoxState::Find(const std::string& uid,
                                           const std::string& id) const {
  MutexLock lock(&mu_);
  if (const User* u = FindLocked(uid)) {
    for (const DeviceState& d : u->devices) {
      if (d.listed.unique_deivce_id() == id) return d;
    }
  }
  return NoSuchDevice(uid, id);
}

absl::StatusOr<DeviceState> BoxState::Update(const std::string& uid, const std::string& id,
                                             const std::function<void(DeviceState&)>& change) {
  MutexLock publish(&publish_mu_);
  DeviceState now;
  {
    MutexLock lock(&mu_);
    bool found = false;
    for (User& u : users_) {
      if (u.info.uid() != uid) continue;
      for (DeviceState& d : u.devices) {
        if (d.listed.unique_deivce_id() != id) continue;
        // Runs under mu_, as in UpdateUser. The loops go on after a match, so with a repeated id
        // `now` ends as the last device changed.
        change(d);
        now = d;
        found = true;
      }
    }
    if (!found) return NoSuchDevice(uid, id);
  }
  Publish(Event{Event::Kind::kDevice, now, {}, {}, nullptr});
  return now;
}

bool BoxState::Remove(const std::string& uid, const std::string& id) {
  MutexLock publish(&publish_mu_);
  std::vector<DeviceState> removed;
  {
    MutexLock lock(&mu_);
    for (User& u : users_) {
      if (u.info.uid() != uid) continue;
      // Take the removed devices out before erasing them: remove_if would
      // leave them moved-from.
      auto gone = std::stable_partition(
          u.devices.begin(), u.devices.end(),
          [&](const DeviceState& d) { return d.listed.unique_deivce_id() != id; });
      // Devices to keep stand before `gone`, in their old order. With ids a, tv, b, tv and id
      // "tv", the list becomes a, b, tv, tv; the last two move to `removed` and the erase leaves
      // a, b.
      removed.assign(std::make_move_iterator(gone), std::make_move_iterator(u.devices.end()));
      u.devices.erase(gone, u.devices.end());
    }
  }
  // One event for each device dropped, sent once mu_ is free; an unknown user or id leaves
  // `removed` empty and sends none.
  for (DeviceState& d : removed) {
    Publish(Event{Event::Kind::kDeviceRemoved, std::move(d), {}, {}, nullptr});
  }
  return !removed.empty();
}

namespace {

// A text of a notification as the deliveries keep it: at most
// kJournalTextBytes, else cut short with the journal's mark, so that 500
// notifications of a device API's largest message cannot take gigabytes.
void BoundText(std::string* text) {
  if (text->size() <= kJournalTextBytes) return;
  const std::string mark = absl::StrCat(" ... [cut: ", text->size(), " bytes in all]");
  // The mark counts towards the limit, so the result never exceeds kJournalTextBytes. For a text
  // of 1000000 bytes that is over the limit, the mark takes 32 bytes.
  size_t kept = kJournalTextBytes - mark.size();
  // Not within a character.
  while (kept > 0 && (static_cast<unsigned char>((*text)[kept]) & 0xC0) == 0x80) --kept;
  // text[kept] is the first byte dropped. Were it the last byte of a three-byte UTF-8 character,
  // the loop would have stepped back two, to the character's first byte, so that the whole
  // character goes.
  text->resize(kept);
  *text += mark;
}

}  // namespace

void BoxState::RecordDelivery(Delivery delivery) {
  // Cut before the delivery is copied, so the stored record and the event carry the same bounded
  // texts.
  for (std::string* text : {&delivery.notification.title, &delivery.notification.body,
                            &delivery.notification.deeplink}) {
    BoundText(text);
  }
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    deliveries_.push_back(delivery);
    // One is added at a time, so dropping one is enough: with a limit of 500, the 501st delivery
    // pushes out the oldest.
    if (deliveries_.size() > max_records_) deliveries_.pop_front();
  }
  Publish(Event{Event::Kind::kDelivery, {}, std::move(delivery), {}, nullptr});
}

void BoxState::ClearLocked() {
  deliveries_.clear();
  journal_.Clear();
}

uint64_t BoxState::StartCall(GatewayCall call) {
  MutexLock publish(&publish_mu_);
  // publish_mu_ spans the journal's change and its event, so kCall events come in the journal's
  // order. mu_ is not needed, since it does not guard journal_.
  std::optional<GatewayCall> entry = journal_.Start(std::move(call));
  if (!entry) return 0;
  // Read before the entry is moved into the event.
  const uint64_t id = entry->id;
  Publish(Event{Event::Kind::kCall, {}, {}, *std::move(entry), nullptr});
  return id;
}

void BoxState::RecordCall(GatewayCall call) {
  {
    MutexLock publish(&publish_mu_);
    std::optional<GatewayCall> entry = journal_.Record(&call);
    if (entry) Publish(Event{Event::Kind::kCall, {}, {}, *std::move(entry), nullptr});
  }
  // Called after publish_mu_ is released, so a slow observer does not hold up other changes. Calls
  // ending on several threads may thus reach it at the same time, or in another order than their
  // events.
  if (call_observer_) call_observer_(call);
}

void BoxState::SetCallObserver(std::function<void(const GatewayCall&)> observer) {
  call_observer_ = std::move(observer);
}

void BoxState::UpdateCall(GatewayCall call) {
  MutexLock publish(&publish_mu_);
  std::optional<GatewayCall> entry = journal_.Update(std::move(call));
  if (entry) Publish(Event{Event::Kind::kCall, {}, {}, *std::move(entry), nullptr});
}

std::vector<GatewayCall> BoxState::Calls(const CallFilter& filter) const {
  return journal_.Calls(filter);
}

// This and the other waits hold neither mutex of this object; holding publish_mu_ here would block
// the very calls being waited for.
bool BoxState::WaitForDone(const CallFilter& filter, size_t n,
                           std::chrono::steady_clock::time_point deadline) const {
  return journal_.WaitForDone(filter, n, deadline);
}

uint64_t BoxState::JournalChanges() const { return journal_.changes(); }

std::chrono::steady_clock::duration BoxState::JournalQuiet() const { return journal_.Quiet(); }

bool BoxState::WaitForJournalChange(uint64_t seen,
                                    std::chrono::steady_clock::time_point deadline) const {
  return journal_.WaitForChange(seen, deadline);
}

std::optional<GatewayCall> BoxState::WaitForCall(
    uint64_t id, std::chrono::steady_clock::time_point deadline) const {
  return journal_.WaitForCall(id, deadline);
}

std::vector<GatewayCall> BoxState::WaitForCalls(
    const CallFilter& filter, size_t n, std::chrono::steady_clock::time_point deadline) const {
  return journal_.WaitForCalls(filter, n, deadline);
}

void BoxState::ClearJournal() {
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    ClearLocked();
  }
  PublishState();
}

void BoxState::Replace(std::vector<UserInfo> users, std::vector<DeviceState> devices,
                       bool clear) {
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    users_.clear();
    for (UserInfo& user : users) users_.push_back(User{std::move(user), {}});
    // Users go in first, so each device joins its own. A device whose uid is not among `users`
    // adds a user with nothing but that uid, after the listed ones.
    for (DeviceState& d : devices) UserLocked(d.uid).devices.push_back(std::move(d));
    if (clear) ClearLocked();
  }
  PublishState();
}

void BoxState::SetRegistryError(std::string error) {
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    // Setting the same text again, such as "" after each good read, sends no event.
    if (registry_error_ == error) return;
    registry_error_ = std::move(error);
  }
  PublishState();
}

void BoxState::SetOutage(const OutageState& outage) {
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    outage_ = outage;
  }
  Event e{.kind = Event::Kind::kOutage};
  e.outage = outage;
  Publish(e);
}

void BoxState::SetGrants(std::vector<std::string> app_permissions) {
  MutexLock publish(&publish_mu_);
  {
    MutexLock lock(&mu_);
    // The comparison minds order: the same names in another order count as a change and are
    // published.
    if (app_permissions_ == app_permissions) return;
    app_permissions_ = std::move(app_permissions);
  }
  PublishState();
}

void BoxState::PublishState() {
  // Built once and shared as const, so a subscriber can keep the pointer after its call without
  // copying the state. The caller must hold publish_mu_ and not mu_.
  auto state = std::make_shared<const Snapshot>(snapshot());
  Publish(Event{Event::Kind::kState, {}, {}, {}, std::move(state)});
}

BoxState::Snapshot BoxState::SnapshotLocked() const {
  Snapshot s;
  for (const User& u : users_) {
    s.users.push_back(u.info);
    // The devices of all users go into one flat list; each carries its uid, which ties it back to
    // its user.
    s.devices.insert(s.devices.end(), u.devices.begin(), u.devices.end());
  }
  s.deliveries.assign(deliveries_.begin(), deliveries_.end());
  s.calls = journal_.Calls({});
  s.registry_error = registry_error_;
  s.app_permissions = app_permissions_;
  s.outage = outage_;
  return s;
}

BoxState::Snapshot BoxState::snapshot() const {
  MutexLock lock(&mu_);
  return SnapshotLocked();
}

int BoxState::Subscribe(std::function<void(const Event&)> on_event,
                        const std::function<void(const Snapshot&)>& first) {
  MutexLock publish(&publish_mu_);
  // `first` runs under publish_mu_, so no change can be published before the subscriber is entered
  // below. It must not change the state or subscribe, as either would wait for that same mutex.
  if (first) first(snapshot());
  int id = next_subscriber_++;
  subscribers_[id] = std::move(on_event);
  return id;
}

void BoxState::Unsubscribe(int id) {
  // Waits for an event being published to finish, which is why no call can follow the return. For
  // the same reason a subscriber must not unsubscribe from within its callback.
  MutexLock publish(&publish_mu_);
  subscribers_.erase(id);
}

void BoxState::Publish(const Event& event) {
  // Subscribers are called in the order they subscribed, as ids only grow and the map sorts by
  // them.
  for (const auto& [id, on_event] : subscribers_) on_event(event);
}

}  // namespace boxsim

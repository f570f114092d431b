/*
 * Holds the box's users, devices and recent deliveries and calls, and tells subscribers about
 * changes. Two locks share the work, and publish_mu_ is taken before mu_ wherever both are needed.
 * mu_ guards the data and is released before events go out, so a subscriber can read the state
 * from its callback. publish_mu_ is held from the change until its event is delivered, so that
 * events arrive in the order of the changes.
 */
#include "boxsim/state.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "boxsim/text.h"

namespace boxsim {

namespace {

absl::Status NoSuchDevice(const std::string& uid, const std::string& id) {
  return absl::NotFoundError(absl::StrCat("no device ", Quote(id), " for uid ", Quote(uid)));
}

}  // namespace

// Needs mu_ held. Adds the user when the uid is new, so the reading methods do their own search
// instead.
BoxState::User& BoxState::UserLocked(const std::string& uid) {
  for (User& u : users_) {
    if (u.uid == uid) return u;
  }
  users_.push_back(User{uid, {}});
  return users_.back();
}

void BoxState::AddUser(const std::string& uid) {
  std::lock_guard publish(publish_mu_);
  std::lock_guard lock(mu_);
  UserLocked(uid);
}

void BoxState::AddDevice(DeviceState device) {
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    // A copy goes into the list because the event below takes the original.
    UserLocked(device.uid).devices.push_back(device);
  }
  Publish(Event{Event::Kind::kDevice, std::move(device), {}, {}});
}

void BoxState::SetListing(const std::string& uid, std::vector<EndDevice> listed) {
  std::lock_guard publish(publish_mu_);
  std::lock_guard lock(mu_);
  User& user = UserLocked(uid);
  // The old devices go together with whatever state they had gathered; no event is published for
  // this.
  user.devices.clear();
  for (EndDevice& d : listed) user.devices.push_back(DeviceState{uid, std::move(d), {}, false});
}

std::vector<EndDevice> BoxState::Listing(const std::string& uid) const {
  std::lock_guard lock(mu_);
  std::vector<EndDevice> out;
  for (const User& u : users_) {
    if (u.uid != uid) continue;
    for (const DeviceState& d : u.devices) out.push_back(d.listed);
  }
  return out;
}

absl::StatusOr<DeviceState> BoxState::Find(const std::string& uid,
                                           const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const User& u : users_) {
    if (u.uid != uid) continue;
    for (const DeviceState& d : u.devices) {
      if (d.listed.unique_deivce_id() == id) return d;
    }
  }
  return NoSuchDevice(uid, id);
}

absl::StatusOr<DeviceState> BoxState::Update(const std::string& uid, const std::string& id,
                                             const std::function<void(DeviceState&)>& change) {
  std::lock_guard publish(publish_mu_);
  DeviceState now;
  {
    std::lock_guard lock(mu_);
    bool found = false;
    for (User& u : users_) {
      if (u.uid != uid) continue;
      for (DeviceState& d : u.devices) {
        if (d.listed.unique_deivce_id() != id) continue;
        // Runs with mu_ held, so `change` must not call back into this object.
        change(d);
        now = d;
        found = true;
      }
    }
    if (!found) return NoSuchDevice(uid, id);
  }
  // Sends the copy made under the lock, so the event and the return value show the same state.
  Publish(Event{Event::Kind::kDevice, now, {}, {}});
  return now;
}

bool BoxState::Remove(const std::string& uid, const std::string& id) {
  std::lock_guard publish(publish_mu_);
  std::vector<DeviceState> removed;
  {
    std::lock_guard lock(mu_);
    for (User& u : users_) {
      if (u.uid != uid) continue;
      // Take the removed devices out before erasing them: remove_if would
      // leave them moved-from.
      auto gone = std::stable_partition(
          u.devices.begin(), u.devices.end(),
          [&](const DeviceState& d) { return d.listed.unique_deivce_id() != id; });
      // With devices a, b and c and the id of b, the partition gives a, c, b and `gone` points at
      // b, which moves to `removed`.
      removed.assign(std::make_move_iterator(gone), std::make_move_iterator(u.devices.end()));
      u.devices.erase(gone, u.devices.end());
    }
  }
  for (DeviceState& d : removed) Publish(Event{Event::Kind::kDeviceRemoved, std::move(d), {}, {}});
  // Moving from the elements above did not shorten the vector, so this still tells whether
  // something was removed.
  return !removed.empty();
}

void BoxState::RecordDelivery(Delivery delivery) {
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    deliveries_.push_back(delivery);
    // Drops the oldest record once the limit is passed: with a limit of 2, the third pushes out
    // the first. The event is published in any case.
    if (deliveries_.size() > max_records_) deliveries_.pop_front();
  }
  Publish(Event{Event::Kind::kDelivery, {}, std::move(delivery), {}});
}

void BoxState::RecordCall(GatewayCall call) {
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (calls_.size() > max_records_) calls_.pop_front();
  }
  Publish(Event{Event::Kind::kCall, {}, {}, std::move(call)});
}

BoxState::Snapshot BoxState::SnapshotLocked() const {
  Snapshot s;
  for (const User& u : users_) {
    s.uids.push_back(u.uid);
    // One flat list, user after user; a user without devices shows only in `uids`.
    s.devices.insert(s.devices.end(), u.devices.begin(), u.devices.end());
  }
  s.deliveries.assign(deliveries_.begin(), deliveries_.end());
  s.calls.assign(calls_.begin(), calls_.end());
  return s;
}

BoxState::Snapshot BoxState::snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

int BoxState::Subscribe(std::function<void(const Event&)> on_event,
                        const std::function<void(const Snapshot&)>& first) {
  std::lock_guard publish(publish_mu_);
  // publish_mu_ is held from the snapshot to the registration, so no event is missed in between or
  // already contained in the snapshot.
  if (first) first(snapshot());
  int id = next_subscriber_++;
  subscribers_[id] = std::move(on_event);
  return id;
}

void BoxState::Unsubscribe(int id) {
  // Waits for a publish under way on another thread, so the callback is not running there once
  // this returns.
  std::lock_guard publish(publish_mu_);
  subscribers_.erase(id);
}

void BoxState::Publish(const Event& event) {
  // Needs publish_mu_ held, which also keeps subscribers_ from changing during the loop.
  for (const auto& [id, on_event] : subscribers_) on_event(event);
}

}  // namespace boxsim

#include "boxsim/box/state.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/text.h"

namespace boxsim {

namespace {

absl::Status NoSuchDevice(const std::string& uid, const std::string& id) {
  return absl::NotFoundError(absl::StrCat("no device ", Quote(id), " for uid ", Quote(uid)));
}

}  // namespace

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
    UserLocked(device.uid).devices.push_back(device);
  }
  Publish(Event{Event::Kind::kDevice, std::move(device), {}, {}, nullptr});
}

void BoxState::SetListing(const std::string& uid, std::vector<EndDevice> listed) {
  std::lock_guard publish(publish_mu_);
  std::lock_guard lock(mu_);
  User& user = UserLocked(uid);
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
      removed.assign(std::make_move_iterator(gone), std::make_move_iterator(u.devices.end()));
      u.devices.erase(gone, u.devices.end());
    }
  }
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
  size_t kept = kJournalTextBytes - mark.size();
  // Not within a character.
  while (kept > 0 && (static_cast<unsigned char>((*text)[kept]) & 0xC0) == 0x80) --kept;
  text->resize(kept);
  *text += mark;
}

}  // namespace

void BoxState::RecordDelivery(Delivery delivery) {
  for (std::string* text : {&delivery.notification.title, &delivery.notification.body,
                            &delivery.notification.deeplink}) {
    BoundText(text);
  }
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    deliveries_.push_back(delivery);
    if (deliveries_.size() > max_records_) deliveries_.pop_front();
  }
  Publish(Event{Event::Kind::kDelivery, {}, std::move(delivery), {}, nullptr});
}

bool BoxState::CallFilter::Matches(const GatewayCall& call) const {
  return absl::StrContains(call.method, method) && (!uid || call.uid == *uid);
}

bool BoxState::BeforeClearLocked(const GatewayCall& call) const {
  if (call.id != 0 && call.id < first_call_) return true;
  return call.arrived != std::chrono::steady_clock::time_point() && call.arrived < cleared_at_;
}

void BoxState::AppendLocked(const GatewayCall& call) {
  calls_.push_back(call);
  call_bytes_ += CallBytes(calls_.back());
  TrimLocked();
}

void BoxState::TrimLocked() {
  while (calls_.size() > max_calls_ ||
         (calls_.size() > 1 && call_bytes_ > max_call_bytes_)) {
    call_bytes_ -= CallBytes(calls_.front());
    calls_.pop_front();
  }
}

void BoxState::ClearLocked() {
  calls_.clear();
  call_bytes_ = 0;
  deliveries_.clear();
  ++clears_;
  first_call_ = next_call_;
  cleared_at_ = std::chrono::steady_clock::now();
}

uint64_t BoxState::StartCall(GatewayCall call) {
  BoundCall(&call);
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    if (BeforeClearLocked(call)) return 0;
    call.id = next_call_++;
    AppendLocked(call);
  }
  uint64_t id = call.id;
  Publish(Event{Event::Kind::kCall, {}, {}, std::move(call), nullptr});
  return id;
}

void BoxState::RecordCall(GatewayCall call) {
  BoundCall(&call);
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    if (BeforeClearLocked(call)) return;
    const uint64_t front = calls_.empty() ? next_call_ : calls_.front().id;
    if (call.id >= front && call.id < next_call_) {
      GatewayCall& entry = calls_[call.id - front];
      call_bytes_ += CallBytes(call);
      call_bytes_ -= CallBytes(entry);
      entry = call;
      TrimLocked();
    } else {
      // Ended before it started (no request), or pushed out meanwhile: the
      // journal keeps it as the newest.
      call.id = next_call_++;
      AppendLocked(call);
    }
  }
  call_done_.notify_all();
  Publish(Event{Event::Kind::kCall, {}, {}, std::move(call), nullptr});
}

std::vector<GatewayCall> BoxState::Calls(const CallFilter& filter) const {
  std::lock_guard lock(mu_);
  std::vector<GatewayCall> out;
  for (const GatewayCall& c : calls_) {
    if (filter.Matches(c)) out.push_back(c);
  }
  return out;
}

bool BoxState::WaitForDone(const CallFilter& filter, size_t n,
                           std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Counted as the journal changes: entries come at the back with the next
  // ids, end once (in flight, then done), and go from the front, or all at
  // once when the journal is emptied.  `done` holds the ids of the done
  // calls the filter takes, `in_flight` those of the calls still in flight.
  std::set<uint64_t> done, in_flight;
  uint64_t clears = clears_, next = 0;
  auto reached = [&] {
    if (clears != clears_) {
      done.clear();
      in_flight.clear();
      clears = clears_;
    }
    const uint64_t front = calls_.empty() ? next_call_ : calls_.front().id;
    done.erase(done.begin(), done.lower_bound(front));
    in_flight.erase(in_flight.begin(), in_flight.lower_bound(front));
    auto look = [&](uint64_t id) {
      const GatewayCall& c = calls_[id - front];
      if (c.in_flight) return false;
      if (filter.Matches(c)) done.insert(id);
      return true;
    };
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      it = look(*it) ? in_flight.erase(it) : std::next(it);
    }
    for (uint64_t id = std::max(next, front); id < next_call_; ++id) {
      if (!look(id)) in_flight.insert(id);
    }
    next = next_call_;
    return done.size() >= n;
  };
  return call_done_.wait_until(lock, deadline, reached);
}

std::optional<GatewayCall> BoxState::WaitForCall(
    uint64_t id, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Ids grow along the journal: look the entry up by halves.
  auto find = [&]() -> const GatewayCall* {
    auto it = std::lower_bound(calls_.begin(), calls_.end(), id,
                               [](const GatewayCall& c, uint64_t v) { return c.id < v; });
    return it != calls_.end() && it->id == id ? &*it : nullptr;
  };
  call_done_.wait_until(lock, deadline, [&] {
    const GatewayCall* c = find();
    return c == nullptr || !c->in_flight;
  });
  const GatewayCall* c = find();
  if (c == nullptr) return std::nullopt;
  return *c;
}

std::vector<GatewayCall> BoxState::WaitForCalls(
    const CallFilter& filter, size_t n, std::chrono::steady_clock::time_point deadline) const {
  WaitForDone(filter, n, deadline);
  return Calls(filter);
}

void BoxState::ClearJournal() {
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    ClearLocked();
  }
  call_done_.notify_all();
  PublishState();
}

void BoxState::Replace(const std::vector<std::string>& uids, std::vector<DeviceState> devices,
                       bool clear) {
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    users_.clear();
    for (const std::string& uid : uids) UserLocked(uid);
    for (DeviceState& d : devices) UserLocked(d.uid).devices.push_back(std::move(d));
    if (clear) ClearLocked();
  }
  call_done_.notify_all();
  PublishState();
}

void BoxState::SetRegistryError(std::string error) {
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    if (registry_error_ == error) return;
    registry_error_ = std::move(error);
  }
  PublishState();
}

void BoxState::SetGrants(std::vector<std::string> app_permissions,
                         std::set<std::string> admins) {
  std::lock_guard publish(publish_mu_);
  {
    std::lock_guard lock(mu_);
    if (app_permissions_ == app_permissions && admins_ == admins) return;
    app_permissions_ = std::move(app_permissions);
    admins_ = std::move(admins);
  }
  PublishState();
}

void BoxState::PublishState() {
  auto state = std::make_shared<const Snapshot>(snapshot());
  Publish(Event{Event::Kind::kState, {}, {}, {}, std::move(state)});
}

BoxState::Snapshot BoxState::SnapshotLocked() const {
  Snapshot s;
  for (const User& u : users_) {
    s.uids.push_back(u.uid);
    s.devices.insert(s.devices.end(), u.devices.begin(), u.devices.end());
  }
  s.deliveries.assign(deliveries_.begin(), deliveries_.end());
  s.calls.assign(calls_.begin(), calls_.end());
  s.registry_error = registry_error_;
  s.app_permissions = app_permissions_;
  s.admins = admins_;
  return s;
}

BoxState::Snapshot BoxState::snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

int BoxState::Subscribe(std::function<void(const Event&)> on_event,
                        const std::function<void(const Snapshot&)>& first) {
  std::lock_guard publish(publish_mu_);
  if (first) first(snapshot());
  int id = next_subscriber_++;
  subscribers_[id] = std::move(on_event);
  return id;
}

void BoxState::Unsubscribe(int id) {
  std::lock_guard publish(publish_mu_);
  subscribers_.erase(id);
}

void BoxState::Publish(const Event& event) {
  for (const auto& [id, on_event] : subscribers_) on_event(event);
}

}  // namespace boxsim

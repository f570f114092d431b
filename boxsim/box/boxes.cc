/*
 * Runs several emulators side by side and closes those left unused. Start makes the credentials
 * and device hub that the boxes share, then the first box, then the reaper thread; Create adds
 * further boxes to boxes_, from which Close, Reap and Shutdown take them. mu_ guards that map, but
 * emulators start and shut down outside it, with starting_ counting those on their way. Each box's
 * Usage, fed by its calls, Find and InUse, tells the reaper how long it has been idle.
 */
#include "boxsim/box/boxes.h"

#include <algorithm>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"

namespace boxsim {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t Ticks(SteadyClock::time_point t) { return t.time_since_epoch().count(); }

// "host:0" for `host`, an IPv6 address in brackets.
std::string AnyPort(const std::string& host) {
  return host.find(':') != std::string::npos ? absl::StrCat("[", host, "]:0")
                                             : absl::StrCat(host, ":0");
}

// The number of the id "bN" (N without leading zeros); 0 for any other text.
uint64_t IdNumber(const std::string& id) {
  uint64_t n = 0;
  // Overflow gives 0 too, and no box is stored under 0, since next_ starts at 1: a malformed id
  // finds nothing. "b01" is refused so that it does not pass for "b1".
  if (id.size() < 2 || id[0] != 'b' || (id[1] == '0' && id.size() > 2) ||
      !std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !absl::SimpleAtoi(absl::string_view(id).substr(1), &n)) {
    return 0;
  }
  return n;
}

absl::Status NoSuchBox(const std::string& id) {
  return absl::NotFoundError(absl::StrCat("no box ", Quote(id)));
}

}  // namespace

// Every call done is a use of the box: `o` tells `usage` of each.
void Box::Usage::Follow(const std::shared_ptr<Usage>& usage, EmulatorOptions& o) {
  // Holds the usage, not the box, which is made only after its emulator has started.
  o.on_call = [usage, sink = std::move(o.on_call)](const GatewayCall& call) {
    ++usage->calls;
    usage->Touch();
    if (sink) sink(call);
  };
}

void Box::Usage::Touch() { last_used = Ticks(SteadyClock::now()); }

Box::~Box() {
  if (emulator_) emulator_->Shutdown();
}

std::chrono::system_clock::time_point Box::last_used() const {
  // The age is taken on the steady clock and subtracted from the present wall time, so setting the
  // system clock does not distort it.
  const auto since = SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(
                                              usage_->last_used.load()));
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

std::shared_ptr<void> Box::InUse() {
  usage_->Touch();
  ++usage_->held;
  // A shared_ptr runs its deleter even for a null pointer, once the last copy goes. The handle
  // thus tests as null though it holds the box in use.
  return std::shared_ptr<void>(nullptr, [usage = usage_](void*) {
    // Touched before the count drops: IdleFor reads `held` first, so if it sees this release it
    // also sees the fresh time.
    usage->Touch();
    --usage->held;
  });
}

bool Box::IdleFor(SteadyClock::duration idle, SteadyClock::time_point now) const {
  return usage_->held == 0 && emulator_->gateway().calls_in_flight() == 0 &&
         Ticks(now) - usage_->last_used >= idle.count();
}

void Box::Close() {
  usage_->closed = true;
  emulator_->Shutdown();
}

absl::StatusOr<std::unique_ptr<Boxes>> Boxes::Start(const Registry& registry,
                                                    BoxesOptions options) {
  std::unique_ptr<Boxes> boxes(new Boxes(std::move(options)));
  const EmulatorOptions& first = boxes->options_.first;
  EmulatorOptions o = first;
  if (o.credentials == nullptr) {
    auto made = BoxCredentials::Make(first.key_type, first.app_serial);
    if (!made.ok()) return made.status();
    o.credentials = *std::move(made);
  }
  // One TLS server for the device APIs of every box.
  if (o.device_hub == nullptr) {
    auto hub = DeviceHub::Start(o.credentials->device.cert_pem, o.credentials->device.key_pem,
                                o.credentials->ca.cert_pem());
    if (!hub.ok()) return hub.status();
    o.device_hub = *std::move(hub);
  }
  boxes->hub_ = o.device_hub;
  auto usage = std::make_shared<Box::Usage>();
  Box::Usage::Follow(usage, o);
  auto emulator = Emulator::Start(registry, std::move(o));
  if (!emulator.ok()) return emulator.status();
  boxes->first_ = std::shared_ptr<Box>(new Box(kFirstId, true, std::move(usage)));
  boxes->first_->emulator_ = *std::move(emulator);
  {
    MutexLock lock(&boxes->mu_);  // not shared yet: for the lock checker
    boxes->registry_ = registry;
  }
  // Started last, so an earlier return destroys a Boxes with no thread and perhaps no first box;
  // Shutdown checks for both.
  boxes->reaper_ = std::thread([raw = boxes.get()] { raw->Reap(); });
  return boxes;
}

Boxes::~Boxes() { Shutdown(); }

absl::StatusOr<std::shared_ptr<Box>> Boxes::Create(const Registry* registry,
                                                   std::optional<uint64_t> seed) {
  std::string id;
  Registry from;
  {
    MutexLock lock(&mu_);
    if (stopping_) return absl::UnavailableError("the emulator is stopping");
    // Boxes still starting count too: with a limit of 2, one open and one starting, a third is
    // refused.
    if (boxes_.size() + starting_ >= options_.max_boxes) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "at most ", options_.max_boxes, " boxes at once besides the emulator's own "
          "(--max-boxes): delete one first"));
    }
    // Shutdown waits for this to return to 0, so every way out from here must lower it.
    ++starting_;
    id = absl::StrCat("b", next_++);
    from = registry ? *registry : registry_;
  }
  // Started outside the lock: other boxes are made, found and closed
  // meanwhile.
  EmulatorOptions o = options_.first;
  o.certs_dir.clear();
  o.socket_path.clear();
  o.tcp_address = AnyPort(options_.host);
  o.credentials = first_->emulator().credentials();
  o.device_hub = hub_;
  o.seed = seed;
  // Runs before Follow, so that an on_call it sets is wrapped and its calls still counted.
  if (options_.prepare) options_.prepare(id, o);
  auto usage = std::make_shared<Box::Usage>();
  Box::Usage::Follow(usage, o);
  auto emulator = Emulator::Start(from, std::move(o));
  std::shared_ptr<Box> box(new Box(id, false, std::move(usage)));
  bool stopping = false;
  {
    MutexLock lock(&mu_);
    --starting_;
    cv_.SignalAll();
    if (!emulator.ok()) return emulator.status();
    box->emulator_ = *std::move(emulator);
    stopping = stopping_;
    // Left out when stopping: Shutdown began while this box was starting, so it is closed below
    // instead.
    if (!stopping) boxes_[IdNumber(id)] = box;
  }
  if (stopping) {
    box->Close();
    return absl::UnavailableError("the emulator is stopping");
  }
  if (options_.on_box) {
    options_.on_box(absl::StrCat("box ", id, " made: gateway at ", box->gateway()));
  }
  return box;
}

absl::StatusOr<std::shared_ptr<Box>> Boxes::Find(const std::string& id) {
  if (id == kFirstId) {
    first_->usage_->Touch();
    return first_;
  }
  // Used as of now under the lock that the reaper takes to judge it idle.
  MutexLock lock(&mu_);
  auto it = boxes_.find(IdNumber(id));
  if (it == boxes_.end()) return NoSuchBox(id);
  it->second->usage_->Touch();
  return it->second;
}

// Does not touch the boxes, so listing them keeps none from going idle.
std::vector<std::shared_ptr<Box>> Boxes::List() const {
  std::vector<std::shared_ptr<Box>> out = {first_};
  MutexLock lock(&mu_);
  for (const auto& [n, box] : boxes_) out.push_back(box);
  return out;
}

absl::Status Boxes::Close(const std::string& id) {
  if (id == kFirstId) {
    return absl::FailedPreconditionError(
        absl::StrCat("box ", kFirstId, " is the emulator's own: it closes only with the emulator"));
  }
  std::shared_ptr<Box> box;
  {
    MutexLock lock(&mu_);
    auto it = boxes_.find(IdNumber(id));
    if (it == boxes_.end()) return NoSuchBox(id);
    // Taken out under the lock, so of two callers closing the same id only one gets the box; the
    // other gets NOT_FOUND.
    box = std::move(it->second);
    boxes_.erase(it);
  }
  CloseBox(box, "deleted");
  return absl::OkStatus();
}

void Boxes::SetRegistry(const Registry& registry) {
  MutexLock lock(&mu_);
  registry_ = registry;
}

void Boxes::CloseBox(const std::shared_ptr<Box>& box, const std::string& why) {
  box->Close();
  if (options_.on_box) options_.on_box(absl::StrCat("box ", box->id(), " closed: ", why));
}

// The pause is a quarter of `idle`, kept between 10 ms and 1 s: 200 ms gives 50 ms, ten minutes
// gives 1 s.
void Boxes::Reap() {
  // Looks often enough that a box closes within a little more than `idle`.
  const SteadyClock::duration every = std::clamp<SteadyClock::duration>(
      options_.idle / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  const std::string why = absl::StrCat(
      "unused for ", absl::FormatDuration(absl::FromChrono(options_.idle)));
  MutexLock lock(&mu_);
  auto stopping = [this] {
    mu_.AssertHeld();
    return stopping_;
  };
  while (!WaitUntil(cv_, mu_, SteadyClock::now() + every, stopping)) {
    std::vector<std::shared_ptr<Box>> idle;
    const auto now = SteadyClock::now();
    for (auto it = boxes_.begin(); it != boxes_.end();) {
      // Judged and removed under one lock, so Find either touches the box first or no longer finds
      // it.
      if (it->second->IdleFor(options_.idle, now)) {
        idle.push_back(std::move(it->second));
        it = boxes_.erase(it);
      } else {
        ++it;
      }
    }
    // Released while boxes close and on_box runs, so that Find and Create need not wait; retaken
    // because the loop condition and the end of `lock` need it held.
    mu_.Unlock();
    for (const auto& box : idle) CloseBox(box, why);
    // Drops the handles here, so that a last one destroys its box outside the lock.
    idle.clear();
    mu_.Lock();
  }
}

void Boxes::Shutdown() {
  std::map<uint64_t, std::shared_ptr<Box>> open;
  {
    MutexLock lock(&mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.SignalAll();
    // Boxes being made close as they find stopping_ set.
    WaitFor(cv_, mu_, [this] {
      mu_.AssertHeld();
      return starting_ == 0;
    });
    open.swap(boxes_);
  }
  // Joined without mu_, which the reaper needs to see stopping_ and end; boxes it had already
  // taken out are closed by then.
  if (reaper_.joinable()) reaper_.join();
  for (const auto& [n, box] : open) box->Close();
  if (first_) first_->Close();
}

}  // namespace boxsim

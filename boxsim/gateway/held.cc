/*
 * Keeps a map from journal id to each open stream and passes replies and endings on to them. The
 * pointers are borrowed, so a stream must be removed before it is destroyed. mu_ stays locked
 * through each call into a stream, which makes a Remove on another thread wait until that call has
 * returned.
 */
#include "boxsim/gateway/held.h"

#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace boxsim {

namespace {

absl::Status NotHeld(uint64_t id) {
  return absl::NotFoundError(absl::StrCat("call ", id, " is not a stream held open"));
}

}  // namespace

bool HeldStreams::Add(uint64_t id, HeldStream* stream) {
  ReentrantLock lock(&mu_);
  // With 64 streams held, the next Add returns false and changes nothing.
  if (stopped_ || streams_.size() >= kMaxHeldStreams) return false;
  streams_[id] = stream;
  return true;
}

void HeldStreams::Remove(uint64_t id) {
  ReentrantLock lock(&mu_);
  streams_.erase(id);
}

absl::Status HeldStreams::Send(uint64_t id, std::string bytes, std::string json) {
  ReentrantLock lock(&mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return NotHeld(id);
  return it->second->Send(std::move(bytes), std::move(json));
}

absl::Status HeldStreams::End(uint64_t id, const absl::Status& status) {
  ReentrantLock lock(&mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return NotHeld(id);
  return it->second->Close(status);
}

void HeldStreams::EndAll(const absl::Status& status) {
  ReentrantLock lock(&mu_);
  EndAllLocked(status);
}

void HeldStreams::EndAllLocked(const absl::Status& status) {
  // A stream that ends may remove itself at once.
  std::vector<uint64_t> ids;
  for (const auto& [id, stream] : streams_) ids.push_back(id);
  for (uint64_t id : ids) {
    // Looked up again by id, since an earlier Close may have erased it; a refusal from a stream
    // already ending does not matter here.
    if (auto it = streams_.find(id); it != streams_.end()) it->second->Close(status).IgnoreError();
  }
}

void HeldStreams::Stop(const absl::Status& status) {
  ReentrantLock lock(&mu_);
  // Set under the same lock as the sweep, so no Add can slip in after it.
  stopped_ = true;
  EndAllLocked(status);
}

size_t HeldStreams::size() const {
  ReentrantLock lock(&mu_);
  return streams_.size();
}

}  // namespace boxsim

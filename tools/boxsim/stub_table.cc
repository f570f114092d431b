/*
 * Keeps the stubs that calls can be answered from in two lists, the registry's and those added
 * through the table, and picks one for each call. A change to either list happens under mu_ and
 * ends in IndexLocked, which rebuilds by_method_, the candidates of each method in order of
 * precedence; Choose looks at nothing else. The index holds raw pointers to entries that the lists
 * own, so a list changed without reindexing could leave it pointing at freed entries.
 */
#include "boxsim/stub_table.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"

namespace boxsim {

namespace pb = ::google::protobuf;

void StubTable::SetRegistry(const Stubs& stubs) {
  std::vector<std::shared_ptr<Entry>> entries;
  for (size_t i = 0; i < stubs.size(); ++i) {
    auto e = std::make_shared<Entry>();
    e->id = absl::StrCat("reg-", i);
    e->from_registry = true;
    e->stub = stubs[i];
    entries.push_back(std::move(e));
  }
  // The entries are built before the lock is taken, so calls wait only for the swap and the
  // reindexing. Stubs from Add survive a new registry.
  std::lock_guard lock(mu_);
  registry_ = std::move(entries);
  IndexLocked();
}

std::vector<std::string> StubTable::Add(const Stubs& batch) {
  std::vector<std::shared_ptr<Entry>> entries;
  std::vector<std::string> ids;
  // Taken before the loop because next_id_ is shared. Reset does not rewind that counter, so the
  // id of a dropped stub is not handed out again.
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < batch.size(); ++i) {
    auto e = std::make_shared<Entry>();
    e->id = absl::StrCat("api-", next_id_++);
    e->stub = batch[i];
    ids.push_back(e->id);
    entries.push_back(std::move(e));
  }
  // A later batch goes in front but keeps its own order: after adding [A, B] and then [C], the
  // order is C, A, B.
  added_.insert(added_.begin(), entries.begin(), entries.end());
  IndexLocked();
  return ids;
}

bool StubTable::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(added_.begin(), added_.end(), [&](const auto& e) { return e->id == id; });
  // An added stub is gone for good, while a registry stub is only marked so that Reset can bring
  // it back. The lookup skips marked entries, so removing the same registry id twice returns false
  // the second time.
  if (it != added_.end()) {
    added_.erase(it);
  } else {
    auto r = std::find_if(registry_.begin(), registry_.end(),
                          [&](const auto& e) { return e->id == id && !e->removed; });
    if (r == registry_.end()) return false;
    (*r)->removed = true;
  }
  IndexLocked();
  return true;
}

size_t StubTable::RemoveAdded() {
  std::lock_guard lock(mu_);
  size_t n = added_.size();
  added_.clear();
  IndexLocked();
  return n;
}

void StubTable::Reset() {
  std::lock_guard lock(mu_);
  added_.clear();
  for (auto& e : registry_) {
    e->removed = false;
    e->hits = 0;
  }
  IndexLocked();
}

void StubTable::IndexLocked() {
  by_method_.clear();
  // Added stubs are indexed first and so win over the registry's. A method left without stubs gets
  // no key, which Choose reads as nothing to offer.
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (!e->removed) by_method_[e->stub->method].push_back(e.get());
    }
  }
}

std::vector<StubTable::Listed> StubTable::List() const {
  std::lock_guard lock(mu_);
  std::vector<Listed> out;
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (!e->removed) out.push_back(Listed{e->id, e->from_registry, e->stub, e->hits});
    }
  }
  return out;
}

size_t StubTable::size() const {
  std::lock_guard lock(mu_);
  size_t n = added_.size();
  for (const auto& e : registry_) n += e->removed ? 0 : 1;
  return n;
}

StubTable::Choice StubTable::Choose(const pb::MethodDescriptor& method,
                                    const pb::Message& request, const Metadata& metadata) {
  // The request's canonical form is made outside the lock, and only when a
  // stub of the method compares with it.
  bool any_match = false;
  {
    std::lock_guard lock(mu_);
    auto it = by_method_.find(&method);
    if (it == by_method_.end()) return {};
    for (const Entry* e : it->second) any_match = any_match || e->stub->match != nullptr;
  }
  std::optional<rapidjson::Document> canon;
  if (any_match) canon.emplace(CanonicalRequest(request));
  const rapidjson::Value* got = canon ? &*canon : nullptr;

  // Looked up afresh, since the index may have been rebuilt between the two locks. The hit count
  // is tested and raised under this one lock, so two calls at once cannot both take the last use
  // of a stub.
  std::lock_guard lock(mu_);
  auto it = by_method_.find(&method);
  if (it == by_method_.end()) return {};  // removed meanwhile
  for (Entry* e : it->second) {
    const Stub& s = *e->stub;
    if (s.match != nullptr && got == nullptr) continue;  // added meanwhile
    // With times at 2, hits of 0 and 1 pass and the third call falls through to the next stub;
    // times at 0 sets no limit.
    if (s.times > 0 && e->hits >= s.times) continue;
    if (!Applies(s, got, metadata)) continue;
    ++e->hits;
    return Choice{e->stub, e->id, ""};
  }
  // None applies: the one whose conditions held most, the first of equals.
  Choice none;
  // Starts below zero so that a stub of which nothing held is still named.
  int best = -1;
  for (const Entry* e : it->second) {
    const Stub& s = *e->stub;
    if (s.match != nullptr && got == nullptr) continue;
    int held = 0;
    std::string why;
    if (Applies(s, got, metadata)) {
      // Passed over only for its count: the closest there can be.
      why = absl::StrCat("answered its ", s.times, " time", s.times == 1 ? "" : "s", " already");
      held = 1 << 20;
    } else {
      why = WhyNot(s, got, metadata, &held);
    }
    if (held > best) {
      best = held;
      none.closest = absl::StrCat(e->from_registry ? s.name : e->id, " (", why, ")");
    }
  }
  return none;
}

}  // namespace boxsim

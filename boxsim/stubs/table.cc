#include "boxsim/stubs/table.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "boxsim/base/schema.h"
#include "boxsim/stubs/draw.h"

namespace boxsim {

namespace pb = ::google::protobuf;

void StubTable::SetRegistry(const Stubs& stubs) {
  std::vector<std::shared_ptr<Entry>> entries;
  for (size_t i = 0; i < stubs.size(); ++i) {
    auto e = std::make_shared<Entry>();
    e->id = absl::StrCat("reg-", i);
    e->from_registry = true;
    e->stub = stubs[i];
    e->original = stubs[i];
    entries.push_back(std::move(e));
  }
  std::lock_guard lock(mu_);
  registry_ = std::move(entries);
  IndexLocked();
}

std::vector<std::string> StubTable::Add(const Stubs& batch) {
  std::vector<std::shared_ptr<Entry>> entries;
  std::vector<std::string> ids;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < batch.size(); ++i) {
    auto e = std::make_shared<Entry>();
    e->id = absl::StrCat("api-", next_id_++);
    e->stub = batch[i];
    ids.push_back(e->id);
    entries.push_back(std::move(e));
  }
  added_.insert(added_.begin(), entries.begin(), entries.end());
  IndexLocked();
  return ids;
}

bool StubTable::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(added_.begin(), added_.end(), [&](const auto& e) { return e->id == id; });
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

bool StubTable::Replace(const std::string& id, std::shared_ptr<const Stub> stub) {
  std::lock_guard lock(mu_);
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (e->id != id || e->removed) continue;
      e->stub = std::move(stub);
      e->hits = 0;
      quotas_.Clear(id);
      IndexLocked();
      return true;
    }
  }
  return false;
}

size_t StubTable::RemoveAdded() {
  std::lock_guard lock(mu_);
  size_t n = added_.size();
  added_.clear();
  IndexLocked();
  return n;
}

void StubTable::SetQuotas(std::vector<MethodQuota> quotas) {
  std::lock_guard lock(mu_);
  method_quotas_ = std::move(quotas);
  quotas_.Clear();
}

std::vector<MethodQuota> StubTable::quotas() const {
  std::lock_guard lock(mu_);
  return method_quotas_;
}

void StubTable::SetSeed(uint64_t seed) {
  std::lock_guard lock(mu_);
  seed_ = seed;
  calls_ = 0;
}

uint64_t StubTable::seed() const {
  std::lock_guard lock(mu_);
  return seed_;
}

void StubTable::Reset() {
  std::lock_guard lock(mu_);
  added_.clear();
  calls_ = 0;
  quotas_.Clear();
  for (auto& e : registry_) {
    e->removed = false;
    e->hits = 0;
    e->stub = e->original;
  }
  scenarios_.Clear();
  IndexLocked();
}

void StubTable::IndexLocked() {
  by_method_.clear();
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (e->removed) continue;
      const Stub& stub = *e->stub;
      MethodStubs& m = by_method_[stub.method];
      const auto at = static_cast<uint32_t>(m.order.size());
      m.order.push_back(e.get());
      m.any_match = m.any_match || stub.match != nullptr;
      if (stub.index_key.empty()) {
        m.scan.push_back(at);
      } else {
        m.by_value[stub.index_key][stub.index_value].push_back(at);
      }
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

std::vector<StubTable::Scenario> StubTable::Scenarios() const {
  std::lock_guard lock(mu_);
  std::set<std::string> names;
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (!e->removed && !e->stub->scenario.name.empty()) names.insert(e->stub->scenario.name);
    }
  }
  std::vector<Scenario> out;
  for (const std::string& name : names) out.push_back(Scenario{name, scenarios_.Of(name)});
  return out;
}

bool StubTable::SetScenario(const std::string& name, const std::string& state) {
  std::lock_guard lock(mu_);
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (!e->removed && e->stub->scenario.name == name) {
        scenarios_.Set(name, state);
        return true;
      }
    }
  }
  return false;
}

StubTable::Choice StubTable::Choose(const pb::MethodDescriptor& method,
                                    const pb::Message& request, const Metadata& metadata) {
  // The request's canonical form is made outside the lock, and only when a
  // stub of the method compares with it.
  bool any_match = false;
  uint64_t call = 0;
  {
    std::lock_guard lock(mu_);
    call = ++calls_;
    for (const MethodQuota& q : method_quotas_) {
      if (q.method != &method) continue;
      absl::Status refusal = quotas_.Admit(q.name, q.spec, QuotaKey(q.spec, method, metadata),
                                           std::chrono::steady_clock::now());
      if (!refusal.ok()) {
        Choice c;
        c.id = q.name;
        c.refusal = std::move(refusal);
        return c;
      }
    }
    auto it = by_method_.find(&method);
    if (it == by_method_.end()) return {};
    any_match = it->second.any_match;
  }
  std::optional<rapidjson::Document> canon;
  if (any_match) canon.emplace(CanonicalRequest(request));
  const rapidjson::Value* got = canon ? &*canon : nullptr;

  std::lock_guard lock(mu_);
  auto it = by_method_.find(&method);
  if (it == by_method_.end()) return {};  // removed meanwhile
  const MethodStubs& m = it->second;

  // The candidates: the stubs no index serves, and per indexed key those
  // whose value is the request's; each list ascending, merged so that the
  // first that applies in the table's order answers.
  std::vector<const std::vector<uint32_t>*> lists;
  if (!m.scan.empty()) lists.push_back(&m.scan);
  if (got != nullptr && got->IsObject()) {
    std::string value;
    for (const auto& [key, by_value] : m.by_value) {
      auto member = got->FindMember(key.c_str());
      if (member == got->MemberEnd() || !IndexValue(member->value, &value)) continue;
      if (auto hit = by_value.find(value); hit != by_value.end()) lists.push_back(&hit->second);
    }
  }
  // What the call draws, in order (see table.h).
  uint64_t draws = 0;
  CallDraws drawn;
  std::string skipped_closest;  // the first stub the draw passed over
  std::vector<size_t> next(lists.size(), 0);
  for (;;) {
    size_t from = lists.size();
    uint32_t at = 0;
    for (size_t l = 0; l < lists.size(); ++l) {
      if (next[l] < lists[l]->size() && (from == lists.size() || (*lists[l])[next[l]] < at)) {
        from = l;
        at = (*lists[l])[next[l]];
      }
    }
    if (from == lists.size()) break;
    ++next[from];
    Entry* e = m.order[at];
    const Stub& s = *e->stub;
    if (s.match != nullptr && got == nullptr) continue;  // added meanwhile
    if (s.times > 0 && e->hits >= s.times) continue;
    if (!scenarios_.Allows(s.scenario)) continue;
    if (!Applies(s, got, metadata)) continue;
    if (s.chance) {
      const double u = Draw(seed_, call, draws++);
      if (u >= *s.chance) {
        drawn.skipped.emplace_back(e->id, u);
        if (skipped_closest.empty()) {
          skipped_closest = absl::StrCat(e->id, " (passed over by chance ", *s.chance,
                                         ": drew ", DrawText(u), ")");
        }
        continue;
      }
      drawn.chance = u;
    }
    Choice c{e->stub, e->id, ""};
    if (s.quota) {
      c.refusal = quotas_.Admit(e->id, *s.quota, QuotaKey(*s.quota, method, metadata),
                                std::chrono::steady_clock::now());
    }
    if (s.delay_spec.drawn()) {
      const double u = Draw(seed_, call, draws++);
      const double v = Draw(seed_, call, draws++);
      c.delay = s.delay_spec.Delay(u, v);
      drawn.delay = c.delay;
    } else {
      c.delay = s.delay;
    }
    c.drawn = std::move(drawn);
    // A call the quota refuses is not the stub's answer: it counts neither
    // against "times" nor as a hit, and its scenario stays.
    if (c.refusal.ok()) {
      ++e->hits;
      scenarios_.Answered(s.scenario);
    }
    return c;
  }
  // None applies: the one whose conditions held most, the first of equals;
  // a stub that the draw passed over before any other.
  Choice none;
  none.drawn = std::move(drawn);
  if (!skipped_closest.empty()) {
    none.closest = skipped_closest;
    return none;
  }
  int best = -1;
  for (const Entry* e : m.order) {
    const Stub& s = *e->stub;
    if (s.match != nullptr && got == nullptr) continue;
    int held = 0;
    std::string why;
    if (Applies(s, got, metadata)) {
      // Passed over only for its count or its scenario's state: the closest
      // there can be.
      if (s.times > 0 && e->hits >= s.times) {
        why = absl::StrCat("answered its ", s.times, " time", s.times == 1 ? "" : "s",
                           " already");
      } else {
        why = scenarios_.WhyNot(s.scenario);
      }
      held = 1 << 20;
    } else {
      why = WhyNot(s, got, metadata, &held);
    }
    if (held > best) {
      best = held;
      none.closest = absl::StrCat(e->id, " (", why, ")");
    }
  }
  return none;
}

}  // namespace boxsim

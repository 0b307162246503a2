#include "support/net/source_penalties.hpp"

#include <algorithm>

namespace quorbel::support::net {

SourcePenalties::SourcePenalties(PenaltyRules rules, std::shared_ptr<const Clock> clock)
    : rules_(rules), clock_(clock ? std::move(clock) : steady_clock()) {}

SourcePenalties::Record* SourcePenalties::find(const std::string& ip, Instant now) {
  auto it = addresses_.find(ip);
  if (it == addresses_.end()) return nullptr;
  Record& r = it->second;
  if (r.proven_until && now >= *r.proven_until) r.proven_until.reset();
  if (r.ends > 0 && now - r.last_end >= rules_.forgive_after) {
    r.ends = 0;
    r.paused_until = Instant{};
  }
  if (r.ends == 0 && !r.proven_until) {
    addresses_.erase(it);
    return nullptr;
  }
  return &r;
}

SourcePenalties::Record& SourcePenalties::record(const std::string& ip, Instant now) {
  if (Record* r = find(ip, now)) return *r;
  if (addresses_.size() >= rules_.remembered) {
    // Forgetting forgives: the record with the oldest news goes.
    auto news = [](const Record& r) { return std::max(r.last_end, r.proven_until.value_or(Instant{})); };
    auto oldest = std::min_element(addresses_.begin(), addresses_.end(),
                                   [&](const auto& a, const auto& b) { return news(a.second) < news(b.second); });
    if (oldest != addresses_.end()) addresses_.erase(oldest);
  }
  return addresses_[ip];
}

Duration SourcePenalties::pause_after(std::size_t ends) const {
  if (ends <= rules_.tolerated) return Duration::zero();
  Duration pause = rules_.first;
  for (std::size_t n = rules_.tolerated + 1; n < ends && pause < rules_.longest; ++n) pause *= 2;
  return std::min(pause, rules_.longest);
}

std::optional<Duration> SourcePenalties::paused(const std::string& ip) {
  const Instant now = clock_->now();
  Record* r = find(ip, now);
  if (r == nullptr || r->proven_until || now >= r->paused_until) return std::nullopt;
  return r->paused_until - now;
}

Duration SourcePenalties::ended_without_handshake(const std::string& ip) {
  const Instant now = clock_->now();
  Record& r = record(ip, now);
  if (r.proven_until) return Duration::zero();
  ++r.ends;
  r.last_end = now;
  const Duration pause = pause_after(r.ends);
  r.paused_until = std::max(r.paused_until, now + pause);
  return pause;
}

void SourcePenalties::completed(const std::string& ip) {
  if (Record* r = find(ip, clock_->now())) {
    r->ends = 0;
    r->paused_until = Instant{};
  }
}

void SourcePenalties::trusted(const std::string& ip) {
  const Instant now = clock_->now();
  Record& r = record(ip, now);
  r.ends = 0;
  r.paused_until = Instant{};
  r.proven_until = now + rules_.proven_for;
}

std::size_t SourcePenalties::ends(const std::string& ip) {
  Record* r = find(ip, clock_->now());
  return r == nullptr ? 0 : r->ends;
}

}  // namespace quorbel::support::net

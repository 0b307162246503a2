#pragma once
// The older name of CapturedLog, kept for the one program that still spells it this way.

#include <string_view>

#include "support/captured_log.hpp"

namespace quorbel::testing {

class LogLines : public CapturedLog {
 public:
  using CapturedLog::CapturedLog;
  bool contains(std::string_view text) const { return has(text); }
};

}  // namespace quorbel::testing

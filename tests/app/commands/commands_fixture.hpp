#pragma once
// The whole application without a window, driven command by command as the UI would: the
// fixture of the command tests, one test file per file of commands.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/rigs/app_rig.hpp"
#include "i18n/i18n.hpp"
#include "support/text/json.hpp"

namespace quorbel::testing {

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { app_ = std::make_unique<app::App>(rig_options(dir_.path())); }
  void TearDown() override {
    quorbel::i18n::set_language("en");
    app_.reset();
  }
  Answer run(std::string_view name, const support::json::Json& args = support::json::Json::object()) {
    auto answer = call(*app_, name, args);
    EXPECT_TRUE(answer.has_value()) << name << " gave no answer";
    return answer.value_or(Answer{std::unexpected(std::string("no answer")), {}, false});
  }
  std::string ok(std::string_view name, const support::json::Json& args = support::json::Json::object()) {
    auto answer = run(name, args);
    EXPECT_TRUE(answer.result.has_value()) << name << ": " << (answer.result ? std::string() : answer.result.error());
    return answer.result.value_or("");
  }
  std::string fails(std::string_view name, const support::json::Json& args = support::json::Json::object()) {
    auto answer = run(name, args);
    EXPECT_FALSE(answer.result.has_value()) << name << " gave " << answer.result.value_or("");
    return answer.result.has_value() ? "" : answer.result.error();
  }
  TempDir dir_;
  std::unique_ptr<app::App> app_;
};

}  // namespace quorbel::testing

#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

using namespace quorbel;

TEST(I18n, OnlyExactPtBrSwitchesAndTextsKeepTheirLanguage) {
  const std::pair<const char*, bool> cases[] = {
      {"pt-BR", true}, {"pt", false}, {"pt-br", false}, {"en", false}, {"", false}, {"pt-BR ", false}};
  for (auto [lang, portuguese] : cases) {
    i18n::set_language(lang);
    EXPECT_EQ(i18n::PORTUGUESE.load(), portuguese) << lang;
  }
  i18n::set_language("pt-BR");
  std::string made = i18n::tr("Hello", "Olá");
  i18n::set_language("en");
  EXPECT_EQ(made, "Olá");
  EXPECT_EQ(i18n::tr("Hello", "Olá"), "Hello");
}

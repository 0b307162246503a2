#pragma once
// The process-wide language: English unless the UI asks for Brazilian Portuguese. Every
// user-facing text with a Portuguese twin is built through tr at the moment it is made,
// so a text made before a change keeps its language. Log lines never use it.

#include <atomic>
#include <string>
#include <string_view>

namespace quorbel::i18n {

// True while the UI language is "pt-BR". Read from any thread without a lock.
inline std::atomic<bool> PORTUGUESE{false};

// Sets the flag: true exactly for "pt-BR", false for anything else.
inline void set_language(std::string_view language) { PORTUGUESE.store(language == "pt-BR"); }

// The Portuguese text when the flag is set at the moment of the call, else the English.
inline std::string tr(std::string english, std::string portuguese) {
  return PORTUGUESE.load() ? std::move(portuguese) : std::move(english);
}

}  // namespace quorbel::i18n

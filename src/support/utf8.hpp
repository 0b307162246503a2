#pragma once
// UTF-8 validity for text that arrives from files and peers.

#include <string_view>

namespace quorbel::support {

// True when bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorbel::support

#pragma once

// A cheap look at JSON text before it is parsed: how deep do its arrays and
// objects nest? One pass, no allocation, so a message nested thousands of
// levels deep is refused before a parser builds anything for it.

#include <cstddef>
#include <string_view>

namespace talvox::server {

// True when no array or object in `text` is nested deeper than `maxDepth`
// (a flat object is depth 1). Brackets inside strings do not count. Says
// nothing about whether the text is valid JSON.
bool NestingWithin(std::string_view text, std::size_t maxDepth);

}  // namespace talvox::server

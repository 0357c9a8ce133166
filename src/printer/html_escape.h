// Escaping text for the HTML pages the printers serve.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

// Whether '"' is escaped too: needed where text may stand inside an attribute value.
enum class HTMLQuotes { escaped, kept };

// `text` with "&", "<" and ">" (and '"' unless kept) replaced by character references.
std::string htmlEscaped(std::string_view text, HTMLQuotes quotes);

}  // namespace tarnix

// Escaping text for the HTML pages the printers serve.
#include "printer/html_escape.h"

namespace tarnix {

// Builds the escaped text in one pass over the bytes, so the ampersand that begins a reference
// already written is never escaped again. Bytes of multi-byte UTF-8 characters reach the default
// case and pass unchanged.
std::string htmlEscaped(std::string_view text, HTMLQuotes quotes) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (quotes == HTMLQuotes::escaped) {
                    out += "&quot;";
                } else {
                    out.push_back(c);
                }
                break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace tarnix

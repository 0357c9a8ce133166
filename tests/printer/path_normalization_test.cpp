#include "printer/printer_router.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(PrinterRouterNormalize, CanonicalFormOfRequestPaths) {
    struct Case {
        std::string target;
        std::string path;
    };
    const Case cases[] = {
        {"/", ""},
        {"", ""},
        {"/ipp/print", "ipp/print"},
        {"/Photo%20Booth/?x=1", "Photo Booth"},
        {"/ipp/print#top", "ipp/print"},
        {"/a?b#c", "a"},
        {"/a#b?c", "a"},
        {"?only=query", ""},
        {"ipp//print/", "ipp//print"},
        {"/a%2Fb", "a/b"},
        {"/%2Fa%2F", "a"},                  // decoded slashes are trimmed like any other
        {"/100%zz/", "100%zz"},             // invalid escape: left undecoded
        {"/50%", "50%"},                    // escape cut short
        {"/5%2", "5%2"},
        {"/caf%C3%A9", "caf\xC3\xA9"},
        {"/bad%FF%20x", "bad%FF%20x"},      // escapes that are not UTF-8: the whole text stays encoded
        {"/%E2%82", "%E2%82"},
        {"/%3F%23", "?#"},                  // escaped ? and # are part of the path
    };
    for (const auto& c : cases) EXPECT_EQ(PrinterRouter::normalize(c.target), c.path) << c.target;
}

}  // namespace
}  // namespace tarnix

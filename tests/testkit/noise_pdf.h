// A PDF of a few hundred bytes whose pages draw noise: a function shading whose colour at each point is a hash of
// its coordinates, so the page's image cannot be compressed. At 150 dpi a page of 1440 points square is 3000 x
// 3000 pixels, a PNG of about 27 MB.
#pragma once

#include <string>
#include <vector>

#include "common/bytes.h"
#include "testkit/pdf_builder.h"

namespace tarnix::test {

inline Bytes noisePDF(int pages, double points = 1440) {
    // x y -> r g b, each the fractional part of a large multiple of a sine (PostScript's sine takes degrees).
    const std::string function =
        "{ 2 copy 12.9898 mul exch 78.233 mul add sin 43758.5453 mul dup floor sub 3 1 roll 39.346 mul exch 11.135 mul "
        "add sin 24634.6345 mul dup floor sub 2 copy add 0.5 mul }";
    const std::string side = std::to_string(points);
    const std::string content = "/S0 sh";
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "",  // the page tree, once the pages' numbers are known
        "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 3000 0 3000] /Matrix [" + std::to_string(points / 3000) +
            " 0 0 " + std::to_string(points / 3000) + " 0 0] /Function 4 0 R >>",
        "<< /FunctionType 4 /Domain [0 3000 0 3000] /Range [0 1 0 1 0 1] /Length " + std::to_string(function.size()) +
            " >>\nstream\n" + function + "\nendstream",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string kids;
    for (int page = 0; page < pages; ++page) {
        kids += std::to_string(objects.size() + 1) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + side + " " + side +
                          "] /Resources << /Shading << /S0 3 0 R >> >> /Contents 5 0 R >>");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return buildPDF(objects);
}

}  // namespace tarnix::test

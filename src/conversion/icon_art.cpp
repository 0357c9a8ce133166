/*
 * Draws an icon at a requested size from distance formulas instead of stored pictures. For each
 * pixel centre, render asks layersAt for the shapes' signed distances, turns these into edge
 * coverage and blends the layers in order. Shapes are placed in a unit square with y growing
 * downwards, so one description serves every size.
 */
#include "conversion/icon_art.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "common/checked.h"
#include "conversion/png_writer.h"

namespace tarnix::IconArt {

namespace {

struct Point {
    double x;
    double y;
};

// Signed distances in drawing units, negative inside.
double roundedRect(Point p, Point centre, double halfWidth, double halfHeight, double radius) {
    // Measures from the rectangle shrunk by the radius, then takes the radius off, which rounds
    // the corners. At the centre of the full-size field, qx and qy are -0.275, giving -0.5.
    const double qx = std::abs(p.x - centre.x) - (halfWidth - radius);
    const double qy = std::abs(p.y - centre.y) - (halfHeight - radius);
    const double ox = std::max(qx, 0.0);
    const double oy = std::max(qy, 0.0);
    return std::min(std::max(qx, qy), 0.0) + std::sqrt(ox * ox + oy * oy) - radius;
}

double stroke(Point p, Point a, Point b, double radius) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    // Clamping the projection to the segment gives round ends. The endpoints must differ, since
    // their squared distance is the divisor.
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy)) - radius;
}

double disc(Point p, Point centre, double radius) { return std::hypot(p.x - centre.x, p.y - centre.y) - radius; }

struct Layer {
    double distance;
    const Color* color;
    double opacity;
};

// The layers at one point, in painting order.
std::array<Layer, 8> layersAt(Point p) {
    // Later entries cover earlier ones, so reordering changes the picture.
    constexpr double letterRadius = 0.026;
    return {{
        {roundedRect(p, {0.5, 0.5}, 0.5, 0.5, 0.225), &field, 1.0},
        {roundedRect(p, {0.5, 0.395}, 0.2, 0.245, 0.03), &paper, 1.0},
        {stroke(p, {0.405, 0.255}, {0.595, 0.255}, letterRadius), &accent, 1.0},
        {stroke(p, {0.595, 0.255}, {0.405, 0.455}, letterRadius), &accent, 1.0},
        {stroke(p, {0.405, 0.455}, {0.595, 0.455}, letterRadius), &accent, 1.0},
        {roundedRect(p, {0.5, 0.67}, 0.33, 0.14, 0.07), &accent, 1.0},
        {stroke(p, {0.29, 0.605}, {0.71, 0.605}, 0.016), &field, 0.55},
        {disc(p, {0.725, 0.725}, 0.028), &paper, 1.0},
    }};
}

// Clamped before the cast, because converting an out-of-range double to an integer is undefined.
uint8_t toByte(double unit) { return static_cast<uint8_t>(std::clamp(std::round(unit * 255.0), 0.0, 255.0)); }

}  // namespace

Bitmap render(int64_t size, bool inset) {
    if (size <= 0) return Bitmap(0, 0, 4, Bytes{});
    const auto byteCount = checked::mul<int64_t>(size, size, 4);
    if (!byteCount) throw std::length_error("IconArt: icon size too large");

    const double s = static_cast<double>(size);
    // At size 1024 the inset leaves 100 pixels on each side and 824 for the drawing; coordinates
    // in the margin fall outside 0 to 1.
    const double margin = inset ? s * 100.0 / 1024.0 : 0.0;
    const double extent = s - 2.0 * margin;
    const double pixel = 1.0 / extent;

    Bytes pixels(static_cast<size_t>(*byteCount));
    uint8_t* out = pixels.data();
    for (int64_t row = 0; row < size; ++row) {
        const double y = (static_cast<double>(row) + 0.5 - margin) / extent;
        for (int64_t column = 0; column < size; ++column, out += 4) {
            const double x = (static_cast<double>(column) + 0.5 - margin) / extent;
            double r = 0, g = 0, b = 0, alpha = 0;
            for (const Layer& layer : layersAt({x, y})) {
                // Coverage ramps over one pixel: half on the edge, full from half a pixel inside,
                // none from half a pixel outside.
                const double a = std::clamp(0.5 - layer.distance / pixel, 0.0, 1.0) * layer.opacity;
                if (a <= 0) continue;
                // The sums hold colour already multiplied by alpha, so the division below is
                // needed to store straight colour; it is skipped at zero alpha.
                r = r * (1 - a) + layer.color->r * a;
                g = g * (1 - a) + layer.color->g * a;
                b = b * (1 - a) + layer.color->b * a;
                alpha = alpha * (1 - a) + a;
            }
            if (alpha > 0) {
                out[0] = toByte(r / alpha);
                out[1] = toByte(g / alpha);
                out[2] = toByte(b / alpha);
            }
            out[3] = toByte(alpha);
        }
    }
    return Bitmap(size, size, 4, std::move(pixels));
}

Bytes png(int64_t size, bool inset) { return PNGWriter::encode(render(size, inset)); }

}  // namespace tarnix::IconArt

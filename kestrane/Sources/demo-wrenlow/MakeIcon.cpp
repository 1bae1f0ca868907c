// Build tool: draws the launcher's picture and writes it as an Apple icon file (ICNS): the "icns" header,
// then one element per size ("ic07" 128, "ic08" 256, "ic09" 512 pixels), each holding a PNG image, as
// current icon files do. Usage: make-icon <output.icns>
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A shield with a check mark, in a unit square scaled to the size.
std::string drawPng(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size, size);
    cairo_move_to(cr, 0.5, 0.06);
    cairo_curve_to(cr, 0.66, 0.16, 0.80, 0.18, 0.90, 0.18);
    cairo_curve_to(cr, 0.90, 0.58, 0.76, 0.82, 0.5, 0.95);
    cairo_curve_to(cr, 0.24, 0.82, 0.10, 0.58, 0.10, 0.18);
    cairo_curve_to(cr, 0.20, 0.18, 0.34, 0.16, 0.5, 0.06);
    cairo_close_path(cr);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0.20, 0.55, 0.90);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0.05, 0.25, 0.55);
    cairo_set_source(cr, fill);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(fill);
    cairo_set_source_rgb(cr, 0.03, 0.15, 0.35);
    cairo_set_line_width(cr, 0.03);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 0.08);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 0.32, 0.50);
    cairo_line_to(cr, 0.46, 0.64);
    cairo_line_to(cr, 0.70, 0.36);
    cairo_stroke(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(surface, collect, &png);
    cairo_surface_destroy(surface);
    return png;
}

void putBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-icon <output.icns>\n");
        return 1;
    }
    std::string elements;
    for (auto [type, size] : std::vector<std::pair<const char*, int>>{{"ic07", 128}, {"ic08", 256}, {"ic09", 512}}) {
        const std::string png = drawPng(size);
        elements += type;
        putBigEndian(elements, static_cast<std::uint32_t>(8 + png.size()));
        elements += png;
    }
    std::string file = "icns";
    putBigEndian(file, static_cast<std::uint32_t>(8 + elements.size()));
    file += elements;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << file;
    return out ? 0 : 1;
}

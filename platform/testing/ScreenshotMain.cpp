// platform_testing_screenshot <display> <x> <y> <width> <height> <png file>: photographs a rectangle of an X
// display (pixels from its top left) into a PNG file, for the demo on its virtual screen. Status 0 when
// saved, 1 otherwise, with the reason on standard error.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/testing/XvfbDisplay.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: platform_testing_screenshot <display> <x> <y> <width> <height> <png file>\n");
        return 1;
    }
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        try {
            size_t used = 0;
            numbers[i] = std::stoi(argv[2 + i], &used);
            if (argv[2 + i][used] != '\0' || (i >= 2 && numbers[i] <= 0)) throw std::invalid_argument("");
        } catch (const std::exception&) {
            std::fprintf(stderr, "platform_testing_screenshot: \"%s\" is no place or size in pixels\n", argv[2 + i]);
            return 1;
        }
    }
    std::string why;
    if (!platform::testing::XvfbDisplay::screenshotOf(argv[1], numbers[0], numbers[1], numbers[2], numbers[3], argv[6],
                                                      &why)) {
        std::fprintf(stderr, "platform_testing_screenshot: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

// l2swath: inspect, dump, summarise and picture Level-2 swath granules.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"

namespace cli {

namespace {

struct command {
    const char *name;
    int (*run)(int, char **);
    const char *summary;
    const char *usage;
};

const command COMMANDS[] = {
    {"info", cmd_info, "describe granules: size, time, geolocation, products, flags, metadata",
     "usage: l2swath info FILE... [--json]\n"
     "\n"
     "Describes each granule: format, lines x pixels, time span, orbit, geolocation\n"
     "scheme, products (stored type, scale, offset, fill value, units, values per\n"
     "pixel, wavelengths of 3D products), flag names with their bits, tilts and the\n"
     "granule metadata.\n"
     "\n"
     "  --json      one JSON array with an object per granule\n"
     "  -h, --help  this text\n"},
    {"dump", cmd_dump, "print pixel values, one row per pixel",
     "usage: l2swath dump FILE -p P1,P2,... [--lines A:B] [--pixels A:B] [--csv]\n"
     "\n"
     "Prints one row per pixel: line, pixel, latitude, longitude, flag word and the\n"
     "values of the products (bad values as nan). Products are names of the file or\n"
     "per-wavelength names of its 3D products (Rrs_443); a whole 3D product gives one\n"
     "column per wavelength.\n"
     "\n"
     "  -p, --products LIST  products, separated by commas (required)\n"
     "  --lines A:B          lines A to B-1 (0-based; either end may be left out)\n"
     "  --pixels A:B         pixels A to B-1\n"
     "  --csv                comma-separated values with a header row\n"
     "  -h, --help           this text\n"},
    {"stats", cmd_stats, "per-product statistics of one or more granules",
     "usage: l2swath stats FILE... [-p P1,P2,...] [--mask FLAG,FLAG,...] [-j N] [--threads N]\n"
     "\n"
     "Prints, per granule and product: values, valid, nan, masked, minimum, maximum,\n"
     "mean, standard deviation (of the valid values; population) and units. A value\n"
     "is masked when its pixel has one of the mask flags set, else nan when it is bad,\n"
     "else valid. 3D products give one row per wavelength.\n"
     "\n"
     "  -p, --products LIST  products (default: every product of each file)\n"
     "  --mask LIST          quality flags that mask a pixel (names of \"l2_flags\")\n"
     "  -j, --jobs N         read N granules at a time in worker processes\n"
     "  --threads N          decode threads of each reading process (default: the\n"
     "                       cores divided among the reading processes)\n"
     "  -h, --help           this text\n"},
    {"quicklook", cmd_quicklook, "write a PNG picture of one product",
     "usage: l2swath quicklook FILE -p PRODUCT -o OUT.png [--range MIN:MAX] [--log] [--mask FLAG,...]\n"
     "\n"
     "Writes the product in swath geometry (lines down, pixels across) on a perceptual\n"
     "colour ramp; bad and masked pixels are transparent. Below the swath a colour bar\n"
     "with the range and the units. The image is at least 200 pixels wide and 44 rows\n"
     "taller than the granule has lines.\n"
     "\n"
     "  -p, --product NAME  the product (a per-wavelength name for a 3D product)\n"
     "  -o, --output PATH   the PNG file to write\n"
     "  --range MIN:MAX     colour range (default: the range of the valid values)\n"
     "  --log               logarithmic colour scale (values <= 0 get the lowest colour)\n"
     "  --mask LIST         quality flags that make a pixel transparent\n"
     "  -h, --help          this text\n"},
    {"sample", cmd_sample, "write a synthetic granule",
     "usage: l2swath sample OUT [--format netcdf|hdf4] [--geolocation full|control|navigation]\n"
     "                          [--lines N] [--pixels N] [--start-time T] [--start-lat LAT]\n"
     "                          [--start-lon LON] [--descending] [--line-msec MS] [--geographic]\n"
     "\n"
     "Writes a synthetic but plausible Level-2 granule: products of several stored types\n"
     "and scales, a coastline and clouds flagged in \"l2_flags\", 3D products, per-line\n"
     "data, tilts and the granule metadata. The track follows a Sun-synchronous orbit:\n"
     "the first line at --start-time over --start-lat, --start-lon, the next ones along\n"
     "the orbit with the Earth turning beneath it.\n"
     "\n"
     "  --format F       netcdf (default) or hdf4\n"
     "  --geolocation G  full (default), control or navigation\n"
     "  --lines N        scan lines (default 200)\n"
     "  --pixels N       pixels per line (default 150)\n"
     "  --start-time T   time of the first line, ISO 8601 (default 2024-03-05T10:20:30Z)\n"
     "  --start-lat LAT  latitude of the first line's nadir, -81.8 to 81.8 (default 18)\n"
     "  --start-lon LON  its longitude (default: 65.9 W, on an orbit with its node at 62 W)\n"
     "  --descending     the first line heads south (default: north)\n"
     "  --line-msec MS   milliseconds from one line to the next (default 148, about 1 km)\n"
     "  --geographic     values and flags follow the position on one synthetic planet\n"
     "                   (continents, latitude belts, clouds), not the place in the swath\n"
     "  -h, --help       this text\n"},
    {"bin", cmd_bin, "bin granules on a global equal-area grid, or merge binned files",
     "usage: l2swath bin FILE... -p P1,P2,... -o OUT.nc [--rows R] [--mask FLAG,...] [--valid-range]\n"
     "                  [--area] [--start T] [--end T] [-j N] [--threads N]\n"
     "       l2swath bin --merge BINNED... -o OUT.nc\n"
     "\n"
     "Adds every valid pixel of the granules to the bin of a global equal-area grid\n"
     "that holds its centre (or, with --area, to every bin its footprint overlaps,\n"
     "weighted by the overlap): per bin and product the sum, the sum of squares, the\n"
     "observations and the weight; per bin the granules. A value is valid when it is\n"
     "not NaN, its pixel has none of the mask flags, and it lies within the product's\n"
     "range. Granules that cannot be read are reported and skipped (exit status 1).\n"
     "\n"
     "With --merge, adds binned files up bin by bin into one; they must share grid,\n"
     "weighting, mask, products, units and ranges, and no granule. OUT may be one of\n"
     "the inputs.\n"
     "\n"
     "  -p, --products LIST  products: names of the files, per-wavelength names (Rrs_443)\n"
     "                       or whole 3D products (Rrs: every wavelength); NAME=MIN:MAX\n"
     "                       bins only values from MIN to MAX (either may be left out)\n"
     "  -o, --output PATH    the binned file to write (netCDF4)\n"
     "  --rows R             grid rows, even (default 2160: about 9.28 km)\n"
     "  --mask LIST          quality flags that mask a pixel (names of \"l2_flags\")\n"
     "  --valid-range        also apply the catalogue's range of products given without one\n"
     "  --area               weight by pixel footprints instead of binning pixel centres\n"
     "  --start T, --end T   only granules whose time span reaches into [T, end) (ISO 8601)\n"
     "  -j, --jobs N         bin N granules at a time in worker processes\n"
     "  --threads N          decode threads of each reading process (default: the\n"
     "                       cores divided among the reading processes)\n"
     "  --merge              merge binned files instead\n"
     "  -h, --help           this text\n"},
    {"map", cmd_map, "map a binned file on a latitude/longitude grid",
     "usage: l2swath map BINNED -p PRODUCT -o OUT.nc|OUT.png [--resolution DEG] [--region W:E,S:N]\n"
     "                   [--stat mean|count|std] [--range MIN:MAX] [--log]\n"
     "\n"
     "Resamples a binned file to a regular grid: each cell takes the bin that holds its\n"
     "centre; no data is the fill value (netCDF) or transparent (PNG). OUT.nc is CF\n"
     "netCDF with lat/lon coordinates and units; OUT.png is north up on the colour\n"
     "ramp, with latitude/longitude lines and labels and a colour bar.\n"
     "\n"
     "  -p, --product NAME  the product\n"
     "  -o, --output PATH   the file to write, .nc or .png\n"
     "  --resolution DEG    cell size in degrees (default 0.1)\n"
     "  --region W:E,S:N    longitudes and latitudes (default -180:180,-90:90;\n"
     "                      W above E crosses the date line)\n"
     "  --stat S            mean (default), count (observations) or std (weighted)\n"
     "  --range MIN:MAX     PNG colour range (default: the range of the values)\n"
     "  --log               PNG logarithmic colour scale\n"
     "  -h, --help          this text\n"},
};

void print_main_usage(std::FILE *stream) {
    std::fprintf(stream, "usage: l2swath COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto &c : COMMANDS) std::fprintf(stream, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(stream, "\n'l2swath COMMAND --help' describes a command.\n");
}

}  // namespace

void print_usage(const std::string &name, std::FILE *stream) {
    for (const auto &c : COMMANDS)
        if (name == c.name) {
            std::fputs(c.usage, stream);
            return;
        }
    print_main_usage(stream);
}

}  // namespace cli

int main(int argc, char **argv) {
    using namespace cli;
    if (argc < 2) {
        print_main_usage(stderr);
        return EXIT_USAGE;
    }
    std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        print_main_usage(stdout);
        return EXIT_OK;
    }
    for (const auto &c : COMMANDS) {
        if (name != c.name) continue;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--") == 0) break;
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                std::fputs(c.usage, stdout);
                return EXIT_OK;
            }
        }
        try {
            return c.run(argc - 2, argv + 2);
        } catch (const usage_error &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "l2swath %s: %s\n", c.name, e.what());
            std::fputs(c.usage, stderr);
            return EXIT_USAGE;
        } catch (const file_error &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", e.what());
            return EXIT_FILE;
        }
    }
    std::fprintf(stderr, "l2swath: unknown command \"%s\"\n", name.c_str());
    print_main_usage(stderr);
    return EXIT_USAGE;
}

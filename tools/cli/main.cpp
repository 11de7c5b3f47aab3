// l2swath: inspect, dump, summarise and picture Level-2 swath granules.
#include <hdf5.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"

namespace cli {

namespace {

// One row of the command table. run (the function that matches name) calls the function pointer
// with only the arguments after the command's name and hands its int back as the exit status.
// Nothing here copies the strings; the table gives them as literals, which live for the whole
// program.
struct command {
    // Compared in full and case-sensitively with argv[1]. The main usage pads it to 10 columns, so
    // a name longer than that would push its summary out of line with the others; "quicklook"
    // takes 9.
    const char *name;
    int (*run)(int, char **);
    // A single line without a newline at its end, since print_main_usage adds one.
    const char *summary;
    // Printed with fputs, which adds no newline and reads no format: the text must end with its
    // own "\n", and a percent sign in it is printed as it stands.
    const char *usage;
};

// A command exists by having an entry here: the main usage, the dispatch in run and print_usage
// loop over this table, so a new one needs no change in them. The order of the entries is the
// order of the listing. Initialisers go by position and must follow the order of the fields in
// command. The usage texts are plain text that nothing here checks against the options, so a
// changed option or default in a command has to be changed here as well.
const command COMMANDS[] = {
    {"info", cmd_info, "describe granules: size, time, geolocation, products, flags, metadata",
     "usage: l2swath info FILE... [--json] [-j N] [--timeout SECONDS]\n"
     "\n"
     "Describes each granule: format, lines x pixels, time span, orbit, geolocation\n"
     "scheme, products, flag names with their bits, tilts and the granule metadata.\n"
     "A product's scale, offset and fill are those the reader applies (stored\n"
     "integers only: floats pass through, \"-\"); the line below it gives its long\n"
     "name, the fill values l2swath treats as missing, its valid range, chunks and\n"
     "compression, and the file's attributes the reader does not apply.\n"
     "\n"
     "Granules that cannot be read are reported, one line each on stderr, and the\n"
     "others described (exit status 1 when any failed, else 0).\n"
     "\n"
     "  --json              one JSON array with an object per granule\n"
     "  -j, --jobs N        read N granules at a time in worker processes (default 1)\n"
     "  --timeout SECONDS   give up a granule that takes longer (default: no limit)\n"
     "  -h, --help          this text\n"},
    {"dump", cmd_dump, "print pixel values, one row per pixel",
     "usage: l2swath dump FILE -p P1,P2,... [--lines A:B] [--pixels A:B] [--csv] [--valid-range]\n"
     "\n"
     "Prints one row per pixel: line, pixel, latitude, longitude, flag word and the\n"
     "values of the products (bad values, and the \"_FillValue\" or \"missing_value\"\n"
     "of float products, as nan). Products are names of the file or\n"
     "per-wavelength names of its 3D products (Rrs_443); a whole 3D product gives one\n"
     "column per wavelength.\n"
     "\n"
     "  -p, --products LIST  products, separated by commas (required)\n"
     "  --lines A:B          lines A to B-1 (0-based; either end may be left out)\n"
     "  --pixels A:B         pixels A to B-1\n"
     "  --csv                comma-separated values with a header row\n"
     "  --valid-range        values outside the product's \"valid_min\"/\"valid_max\" as nan\n"
     "                       (compared with the values read, after the scale and offset)\n"
     "  -h, --help           this text\n"},
    {"stats", cmd_stats, "per-product statistics of one or more granules",
     "usage: l2swath stats FILE... [-p P1,P2,...] [--mask FLAG,FLAG,...] [--valid-range]\n"
     "                    [--json | --csv] [--total] [-j N] [--timeout SECONDS]\n"
     "                    [--threads N]\n"
     "\n"
     "Prints, per granule and product: values, valid, nan, fill, inf, masked,\n"
     "out_of_range, minimum, maximum, mean, standard deviation (of the valid values;\n"
     "population) and units. A value counts, in this order, as masked when its pixel\n"
     "has one of the mask flags set, nan when it is bad, fill when it is the\n"
     "\"_FillValue\" or \"missing_value\" of a float product, inf when infinite,\n"
     "out_of_range (with --valid-range) when outside \"valid_min\"/\"valid_max\", else\n"
     "valid. 3D products give one row per wavelength. Granules that cannot be read are\n"
     "reported, one line each on stderr, and the others summarised (exit status 1\n"
     "when any failed, else 0).\n"
     "\n"
     "  -p, --products LIST  products (default: every product of each file)\n"
     "  --mask LIST          quality flags that mask a pixel (names of \"l2_flags\", any\n"
     "                       case; their \"flag_masks\" where the file has them)\n"
     "  --valid-range        apply the product's \"valid_min\"/\"valid_max\", compared with\n"
     "                       the values read (after the scale and offset)\n"
     "  --json               one JSON object: {\"granules\": [...], \"total\": ...}\n"
     "  --csv                a header row, then one row per granule and product\n"
     "  --total              also the total over the granules read (products by name)\n"
     "  -j, --jobs N         read N granules at a time in worker processes (default 1)\n"
     "  --timeout SECONDS    give up a granule that takes longer (default: no limit)\n"
     "  --threads N          decode threads of each reading process (default: the\n"
     "                       cores divided among the reading processes)\n"
     "  -h, --help           this text\n"},
    {"quicklook", cmd_quicklook, "write a PNG picture of one product",
     "usage: l2swath quicklook FILE -p PRODUCT -o OUT.png [--range MIN:MAX] [--log] [--mask FLAG,...]\n"
     "                         [--width N] [--no-flip] [--valid-range] [--timeout SECONDS]\n"
     "\n"
     "Writes the product in swath geometry on a perceptual colour ramp, north up and\n"
     "east to the right (lines and pixels reversed as the granule's latitudes and\n"
     "longitudes run); bad, fill and masked pixels are transparent. Below the swath a\n"
     "colour bar with ticks at round values (decades on a log scale), the units and\n"
     "which way is north. The image is at least 200 pixels wide; its text grows with\n"
     "the width.\n"
     "\n"
     "  -p, --product NAME  the product (a per-wavelength name for a 3D product)\n"
     "  -o, --output PATH   the PNG file to write\n"
     "  --range MIN:MAX     colour range (default: the range of the valid, finite values)\n"
     "  --log               logarithmic colour scale (values <= 0 get the lowest colour)\n"
     "  --mask LIST         quality flags that make a pixel transparent\n"
     "  --width N           at most N pixels across (200 or more): a wider swath is shrunk,\n"
     "                      each pixel the mean of the valid values it covers\n"
     "  --no-flip           keep the stored order of lines and pixels\n"
     "  --valid-range       values outside \"valid_min\"/\"valid_max\" (compared with the\n"
     "                      values read, after the scale and offset) are transparent\n"
     "  --timeout SECONDS   give up a granule that takes longer (default: no limit)\n"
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
     "                  [--area] [--start T] [--end T] [-j N] [--timeout SECONDS] [--threads N]\n"
     "       l2swath bin --merge BINNED... -o OUT.nc [--timeout SECONDS]\n"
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
     "the inputs. Each file is read and checked in a worker process; the first that\n"
     "cannot be read or merged stops the merge (exit status 1, nothing written).\n"
     "\n"
     "  -p, --products LIST  products: names of the files, per-wavelength names (Rrs_443)\n"
     "                       or whole 3D products (Rrs: every wavelength); NAME=MIN:MAX\n"
     "                       bins only values from MIN to MAX (either may be left out)\n"
     "  -o, --output PATH    the binned file to write (netCDF4)\n"
     "  --rows R             grid rows, even (default 2160: about 9.28 km)\n"
     "  --mask LIST          quality flags that mask a pixel (names of \"l2_flags\")\n"
     "  --valid-range        also apply the valid range of products given without one: the first\n"
     "                       granule's \"valid_min\"/\"valid_max\" (in the values read, after the\n"
     "                       scale and offset), else the catalogue's; a granule whose own\n"
     "                       range differs from the first one's is reported and skipped\n"
     "  --area               weight by pixel footprints instead of binning pixel centres\n"
     "  --start T, --end T   only granules whose time span reaches into [T, end) (ISO 8601)\n"
     "  -j, --jobs N         bin N granules at a time in worker processes (default 1)\n"
     "  --timeout SECONDS    give up a granule (or a binned file to merge) that takes\n"
     "                       longer (default: no limit)\n"
     "  --threads N          decode threads of each reading process (default: the\n"
     "                       cores divided among the reading processes); the binned\n"
     "                       file is compressed on N times the workers\n"
     "  --merge              merge binned files instead\n"
     "  -h, --help           this text\n"},
    {"map", cmd_map, "map a binned file on a latitude/longitude grid",
     "usage: l2swath map BINNED -p PRODUCT -o OUT.nc|OUT.png [--resolution DEG] [--region W:E,S:N]\n"
     "                   [--stat mean|count|std] [--range MIN:MAX] [--log] [--timeout SECONDS]\n"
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
     "  --timeout SECONDS   give up reading BINNED after that long (default: no limit)\n"
     "  -h, --help          this text\n"},
};

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was wrong, so that a pipe reading the results never receives a usage text it did
// not ask for.
void print_main_usage(std::FILE *stream) {
    std::fprintf(stream, "usage: l2swath COMMAND [ARGS...]\n       l2swath --version\n\ncommands:\n");
    for (const auto &c : COMMANDS) std::fprintf(stream, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(stream, "\n'l2swath COMMAND --help' describes a command.\n");
}

// Output that did not reach standard output (a full disk, /dev/full) fails the
// run, also when the command itself went well. A failed flush drops what it
// could not write, so a later one succeeds and the reason would be lost: the
// standard output is a stream of our own that keeps the first one.
int stdout_error = 0;

// Write function of the stream that keep_stdout_errors installs; stdio calls it when its buffer
// has to go out. It goes straight to the descriptor, because printing to stdout from here would
// come back into the same stream. The first parameter, the stream's cookie, is not needed, as the
// state is in stdout_error.
ssize_t write_stdout(void *, const char *buf, size_t size) {
    size_t done = 0;
    // write may take only part of the buffer, for instance on a pipe, so the rest is offered
    // again: of 4096 bytes with 1000 taken, the next call starts at buf + 1000 with 3096 left. A
    // call interrupted by a signal (EINTR) changes nothing in done and is simply repeated.
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, buf + done, size - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            // errno is saved before any other library call can overwrite it, and only while
            // nothing is recorded yet, so that the message at the end names the first cause and
            // not a later consequence.
            if (stdout_error == 0) stdout_error = errno;
            // A cookie write function reports failure with 0, not with a negative number as write
            // does. Bytes that went out earlier in this call are not counted in the result.
            return 0;  // the stream marks itself failed
        }
    }
    return static_cast<ssize_t>(size);
}

// Replaces stdout with a stream that writes through write_stdout. It has to run before anything is
// printed: text still buffered in the old stream would be written separately, at exit, and so
// after newer output. The old stream is not closed, because that would close descriptor 1, which
// the new one writes to.
void keep_stdout_errors() {
    // The order is read, write, seek, close. Without a read or seek function the stream can only
    // be written in sequence, and without a close function closing it leaves descriptor 1 open.
    cookie_io_functions_t io = {nullptr, write_stdout, nullptr, nullptr};
    std::FILE *out = fopencookie(nullptr, "w", io);
    // On failure the ordinary stdout stays in use. checked_exit still notices a failed write then,
    // but stdout_error remains 0 and the reason is given as EIO.
    if (!out) return;
    // A cookie stream has no descriptor of its own, so the terminal test is made on STDOUT_FILENO:
    // lines appear at once on a terminal, while files and pipes get whole buffers. setvbuf must
    // come before the first output on the stream.
    setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    // glibc lets stdout be assigned, and from here on printf and everything else that uses stdout
    // goes through the new stream.
    stdout = out;
}

}  // namespace

// The errno of the first failed write to standard output, or 0 if none was recorded. Text still in
// the buffer has not been tried yet, so a caller that wants to know about all its output must
// flush stdout first.
int stdout_errno() { return stdout_error; }

namespace {

// Turns a command's status into that of the process, once all output has been tried. It must come
// after the last print to stdout, since anything printed later would go unchecked.
int checked_exit(int status) {
    // Both tests are needed: the flush finds a failure in what is still buffered, while ferror
    // remembers an earlier one whose data has been dropped, after which the flush itself can
    // succeed.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "l2swath: cannot write standard output: %s\n",
                 std::strerror(stdout_error ? stdout_error : EIO));
    // Only a success is turned into EXIT_FILE. A run that already failed, say with EXIT_USAGE,
    // keeps its own status, which tells more about what went wrong.
    return status == EXIT_OK ? EXIT_FILE : status;
}

// Handles the tool's own options first, then looks up the command and maps its exceptions to exit
// statuses. The options are tested before the table, so an entry named "help" could never be
// reached.
int run(int argc, char **argv) {
    if (argc < 2) {
        print_main_usage(stderr);
        return EXIT_USAGE;
    }
    std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        print_main_usage(stdout);
        return EXIT_OK;
    }
    if (name == "-V" || name == "--version") {
        std::printf("l2swath %s\n", L2SWATH_VERSION_STRING);
        return EXIT_OK;
    }
    // Reader failures come back as values: a granule the reader refuses is
    // that granule's failure, not the end of the process.
    l2_set_error_mode(L2_ERRORS_RETURN);
    for (const auto &c : COMMANDS) {
        if (name != c.name) continue;
        // Help is looked for before the command sees its arguments, so it works even when required
        // options are missing. It wins wherever it stands, also in the place of an option's value:
        // "dump -p -h" prints the help of dump. After "--" the search stops, so that a file named
        // "-h" can still be passed.
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--") == 0) break;
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                std::fputs(c.usage, stdout);
                return EXIT_OK;
            }
        }
        try {
            // Skips the program and command names. For "l2swath stats a.nc --json" argc is 4, and
            // the command gets 2 arguments with "a.nc" at index 0; unlike main, it finds no
            // program name there.
            return c.run(argc - 2, argv + 2);
        } catch (const usage_error &e) {
            // Sends out the results printed so far before the message, so that the two appear in
            // the right order when both streams go to the same terminal or log.
            std::fflush(stdout);
            std::fprintf(stderr, "l2swath %s: %s\n", c.name, e.what());
            std::fputs(c.usage, stderr);
            return EXIT_USAGE;
        } catch (const file_error &e) {
            std::fflush(stdout);
            // Printed without the command's name in front, unlike a usage error, so e.what() has
            // to be a complete message. The usage text is left out because the command line was
            // not at fault.
            std::fprintf(stderr, "%s\n", e.what());
            return EXIT_FILE;
        }
    }
    // Reached only when no entry matched, since a matching one returns from the loop body on each
    // of its paths, the two handlers included.
    std::fprintf(stderr, "l2swath: unknown command \"%s\"\n", name.c_str());
    print_main_usage(stderr);
    return EXIT_USAGE;
}

}  // namespace

// Prints a command's usage by its name, for code that has no table entry at hand. A name that is
// not in the table gets the main usage instead of an error.
void print_usage(const std::string &name, std::FILE *stream) {
    for (const auto &c : COMMANDS)
        if (name == c.name) {
            std::fputs(c.usage, stream);
            return;
        }
    print_main_usage(stream);
}

}  // namespace cli

// Sets up process-wide state before any command runs: HDF5's exit handling, the allocator's limits
// and the replaced stdout. The value returned becomes the exit status.
int main(int argc, char **argv) {
    // A netCDF4 file whose writing failed (a full disk) stays open in HDF5,
    // which cannot close it; HDF5's clean-up at exit would crash on it. The
    // tool closes every file it writes itself, so it goes without that clean-up.
    H5dont_atexit();
    // Buffers of megabytes are made and freed granule after granule (partial
    // grids, chunk rows, compressed chunks): kept in the heap rather than
    // given back and faulted in anew each time.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Free memory at the top of the heap goes back to the system only once it exceeds 256 MiB: 100
    // MiB freed there after one granule stays in the process for the next. Blocks of 32 MiB or
    // more that the heap has no room for may still get a mapping of their own, which is returned
    // when they are freed.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Before run, because the help and version texts are also printed to stdout and their failures
    // must count.
    cli::keep_stdout_errors();
    // run is the argument, so it has finished, with its output printed, before checked_exit
    // flushes and tests the stream.
    return cli::checked_exit(cli::run(argc, argv));
}

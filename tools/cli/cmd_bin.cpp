// l2swath bin: Level-3 binning. For now the merge of binned files, which
// turns binning into independent runs and one reduction.
#include <string>

#include "binned_file.h"
#include "cli.h"

namespace cli {

int cmd_bin(int argc, char **argv) {
    parsed_args a = parse_args(argc, argv, {{nullptr, "--merge", false}, {"-o", "--output", true}});
    if (!a.has("--merge"))
        throw usage_error("binning granules is not available yet: --merge combines binned files");
    if (a.positional.empty()) throw usage_error("no BINNED files given");
    const std::string *out = a.value("--output");
    if (!out || out->empty()) throw usage_error("no output file given (-o)");
    try {
        l2bin::merge_files(a.positional, *out);
    } catch (const l2bin::error &e) {
        throw file_error(e.what());
    }
    std::printf("%s\n", out->c_str());
    return EXIT_OK;
}

}  // namespace cli

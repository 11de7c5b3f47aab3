// Level-3 binning against reading: `l2swath bin` over a set of granules timed
// in pairs with `l2swath stats` on the same granules, products and mask, by
// pixel centres and by footprints (--area). Both run as the tool's own
// processes, one granule after another (-j 1), and write what they write (the
// binned file, the statistics); CPU times include the child's.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "paired.h"
#include "support.h"

namespace {

constexpr int kGranules = 16;
constexpr const char *kProducts = "chlor_a,sst,Kd_490";
constexpr const char *kMask = "CLDICE,LAND";

// Sixteen mid-size granules (1000 x 400, about 1 km pixels) of the geographic
// scene along ascending and descending tracks round the globe, some of them
// crossing: a day's binning in small.
std::vector<std::string> bin_granules() {
    std::vector<std::string> paths;
    for (int k = 0; k < kGranules; ++k) {
        const std::string path = l2bench::data_dir() + "/bin_g" + std::to_string(k) + "_v1.nc";
        paths.push_back(path);
        if (access(path.c_str(), R_OK) == 0) continue;
        l2sample::options o;
        o.lines = 1000;
        o.pixels = 400;
        o.geographic = true;
        o.descending = k % 2 == 1;
        o.start_lat = k % 2 ? 40.0 : -40.0;
        o.start_lon = -170.0 + 22.5 * k;
        o.msec = l2sample::start_msec + 300000 * k;
        const std::string tmp = path + ".tmp" + std::to_string(getpid());
        l2sample::write_sample(tmp, o);
        if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
    }
    return paths;
}

// Runs the tool with its standard output thrown away; throws unless it exits 0.
void run_tool(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(L2_TOOL_PATH));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string(L2_TOOL_PATH) + " " + args.at(0) + " failed");
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string> &paths,
                              const std::vector<std::string> &tail) {
    head.insert(head.end(), paths.begin(), paths.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

int main(int argc, char **argv) {
    l2bench::parse_data_dir(&argc, argv);
    benchmark::Initialize(&argc, argv);
    const std::vector<std::string> paths = bin_granules();
    const std::string out = l2bench::data_dir() + "/bin_out." + std::to_string(getpid()) + ".nc";
    const std::vector<std::string> common = {"-p", kProducts, "--mask", kMask};
    const auto stats = with({"stats"}, paths, common);
    auto centre = with({"bin"}, paths, common);
    centre.insert(centre.end(), {"-o", out});
    auto area = centre;
    area.push_back("--area");
    l2bench::register_pair(
        "bin_centre/netcdf", [=] { run_tool(centre); }, [=] { run_tool(stats); });
    l2bench::register_pair(
        "bin_area/netcdf", [=] { run_tool(area); }, [=] { run_tool(stats); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(out.c_str());
    return 0;
}

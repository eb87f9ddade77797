// The benchmark program. Besides Google Benchmark's own table it prints,
// for every benchmark X/kelmo that has an X/peer beside it, the two CPU
// times and their ratio: the median over the repetitions when the run has
// several (--benchmark_repetitions=N, best with
// --benchmark_enable_random_interleaving=true), else the one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "peer_libusbhid.h"

namespace {

const std::string KELMO = "/kelmo";
const std::string PEER = "/peer";

// The size test comes first because the sizes are unsigned: a name shorter than the tail would
// wrap the subtraction to a huge offset.
bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Works on its own copy, so sorting leaves the caller's samples in the order they were recorded.
// The list must not be empty. An odd count gives the middle value, {3, 1, 2} giving 2; an even
// count gives the mean of the middle two, {4, 1, 3, 2} giving 2.5.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With repetitions the library also reports aggregate rows such as mean and stddev;
            // taking those as samples would distort the median computed in Finalize.
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0)
                continue;
            const std::string name = r.run_name.function_name;
            // This test must precede the push into times_, which creates the entry and would hide
            // that the name is new.
            if (!times_.count(name))
                order_.push_back(name);
            // Nanoseconds per iteration, whatever unit the benchmark prints in.
            times_[name].push_back(r.GetAdjustedCPUTime() *
                                   benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                   benchmark::GetTimeUnitMultiplier(r.time_unit));
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::FILE *out = stdout;
        std::fflush(out);
        if (!peer::available()) {
            std::fprintf(out, "kelmo/peer: libusbhid not built (no ../shared/peers/libusbhid at configure time)\n");
            return;
        }
        // Set with the first complete pair, so a run filtered down to no pairs prints no empty
        // table.
        bool header = false;
        for (const std::string &name : order_) {
            if (!ends_with(name, KELMO))
                continue;
            const std::string base = name.substr(0, name.size() - KELMO.size());
            // find, not operator[], so a missing peer adds no empty list that median could not
            // handle.
            auto p = times_.find(base + PEER);
            if (p == times_.end())
                continue;
            if (!header) {
                std::fprintf(out, "\n%-52s %12s %12s %8s\n", "kelmo/peer (CPU time, median)", "kelmo ns",
                             "peer ns", "ratio");
                header = true;
            }
            const double k = median(times_[name]);
            const double q = median(p->second);
            // A ratio above 1 means kelmo took longer, so 300 ns against 200 ns prints 1.50; a
            // zero peer time prints 0.00 instead of dividing by it.
            std::fprintf(out, "%-52s %12.1f %12.1f %8.2f\n", base.c_str(), k, q, q > 0 ? k / q : 0.0);
        }
    }

private:
    std::map<std::string, std::vector<double>> times_;
    // Names in order of first appearance, which the sorted map would lose.
    std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so whatever remains is a
    // mistake on the command line.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

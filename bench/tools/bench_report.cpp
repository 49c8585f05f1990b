// Turns the harness's runs CSV into the tables of the report (Markdown).
//
//   bench_report runs.csv...
//
// Each file has its own header line: files from older runs, with fewer
// columns, are read beside new ones.
//
// Each figure is the median over the iterations, with min–max beside it.
// Ratios are taken pair by pair, within one iteration (contestants of one
// iteration ran back to back from the same starting state), and then the
// median of the ratios is shown: memory that the VM's host has taken back
// makes absolute times swing from one iteration to the next.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Row = std::map<std::string, std::string>;

// Splits at each comma and knows no quoting, so a field cannot contain a comma itself. The first
// line that yields fields becomes the header, and later lines turn into maps from column name to
// text.
std::vector<Row> readCsv(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> header;
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        for (std::string field; std::getline(stream, field, ',');) {
            fields.push_back(field);
        }
        if (header.empty()) {
            header = fields;
            continue;
        }
        Row row;
        for (std::size_t i = 0; i < header.size(); ++i) {
            // A short row is padded with empty text, so each column of the header exists in each
            // row and at() can be used on it. This also covers a trailing empty field, which
            // getline drops: "a,b," splits into two fields. Fields beyond the header are ignored.
            row[header[i]] = i < fields.size() ? fields[i] : "";
        }
        rows.push_back(row);
    }
    return rows;
}

// Never throws: a column that the file lacks, or an empty field, reads as 0. Callers that must
// tell "absent" from zero have to look at the row themselves, as the load average does.
double number(const Row& row, const std::string& key) {
    const auto found = row.find(key);
    return found == row.end() ? 0.0 : std::strtod(found->second.c_str(), nullptr);
}

// A "key=value" figure from the contestant's own output.
std::optional<double> childFigure(const Row& row, const std::string& key) {
    // Unlike number(), at() throws when the column itself is missing, so this is only for rows
    // whose file has child_output.
    const std::string& output = row.at("child_output");
    const std::size_t at = output.find(key + "=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // Starts just behind the "=" and stops at the first character that is no part of a number.
    // From "map_s=0.012 touch_s=0.4", the key touch_s gives 0.4.
    return std::strtod(output.c_str() + at + key.size() + 1, nullptr);
}

double evictedBytes(const Row& row) {
    // A cache that grew during the run counts as nothing evicted, not as a negative amount.
    return std::max(0.0, number(row, "cache_before_bytes") - number(row, "cache_after_bytes"));
}

constexpr double kMiB = 1024.0 * 1024.0;

// A count of 0 means there was no data. The other fields are then 0 as well and must not be taken
// for measurements, so readers check the count first.
struct Spread {
    double median = 0, min = 0, max = 0;
    std::size_t count = 0;
};

// Takes its values by copy because it sorts them; the caller's order stays as it was.
Spread spread(std::vector<double> values) {
    Spread result;
    result.count = values.size();
    if (values.empty()) {
        return result;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3, while 1, 2, 3 gives 2.
    result.median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    result.min = values.front();
    result.max = values.back();
    return result;
}

// The format is used three times, for median, min and max, so it must hold exactly one conversion
// for a double. "%.2f" turns into text such as "1.50 (1.20–2.00)". No data shows as a dash.
std::string show(const Spread& s, const char* format) {
    if (s.count == 0) {
        return "–";
    }
    char text[128];
    const std::string both = std::string(format) + " (" + format + "–" + format + ")";
    std::snprintf(text, sizeof text, both.c_str(), s.median, s.min, s.max);
    return text;
}

// The keys are the codes in the contestant column. The map is sorted by them, which fixes the
// order of the table's rows, and a code that is not listed here gets no row.
const std::map<std::string, std::string> kContestantNames = {
    {"A", "A ramsweep"},
    {"B", "B sync + drop the cache"},
    {"C", "C naive malloc+memset, 1 thread"},
    {"F", "F floor: huge-page touch, one thread per CPU"},
    {"P", "P ramsweep's steps, timed (arena release)"},
    {"S", "S safe floor: F marking each finished 2 MiB lazily freeable"},
};

// The result points into the given rows and owns nothing. Those rows must outlive it, and their
// vector must not grow meanwhile, since that could move them.
std::vector<const Row*> select(const std::vector<Row>& rows,
                               const std::function<bool(const Row&)>& wanted) {
    std::vector<const Row*> chosen;
    for (const Row& row : rows) {
        if (wanted(row)) {
            chosen.push_back(&row);
        }
    }
    return chosen;
}

// Keeps the order of the rows, one value for each, so the result can go straight to spread().
std::vector<double> column(const std::vector<const Row*>& rows,
                           const std::function<double(const Row&)>& value) {
    std::vector<double> values;
    for (const Row* row : rows) {
        values.push_back(value(*row));
    }
    return values;
}

// numerator/denominator of one figure, within each iteration where both ran.
Spread pairedRatio(const std::vector<const Row*>& rows, const std::string& numerator,
                   const std::string& denominator, const std::function<double(const Row&)>& value) {
    // Groups by iteration first, then by contestant. The iteration is only a label here, so the
    // rows passed in should belong to one scenario; if two rows share both keys, the later one
    // replaces the earlier.
    std::map<std::string, std::map<std::string, double>> byIteration;
    for (const Row* row : rows) {
        byIteration[row->at("iteration")][row->at("contestant")] = value(*row);
    }
    std::vector<double> ratios;
    for (const auto& [iteration, figures] : byIteration) {
        const auto top = figures.find(numerator);
        const auto bottom = figures.find(denominator);
        // An iteration counts only if both sides ran and the denominator is positive. If A took
        // 2.0 s and F 1.6 s in iteration 1, and only A ran in iteration 2, the result is the
        // single ratio 1.25.
        if (top != figures.end() && bottom != figures.end() && bottom->second > 0) {
            ratios.push_back(top->second / bottom->second);
        }
    }
    return spread(ratios);
}

void verdict(const char* what, const Spread& measured, bool met, const char* target) {
    // Has to come before met is used: callers work that out from the median, which is 0 without
    // data and would pass any "at most" target.
    if (measured.count == 0) {
        std::printf("| %s | – | %s | not measured |\n", what, target);
        return;
    }
    std::printf("| %s | %.3f | %s | %s |\n", what, measured.median, target, met ? "met" : "MISSED");
}

void reportContestScenario(const std::vector<Row>& all, const std::string& scenario) {
    // An exact match, so "container" does not also take in the rows of "container-warm".
    const auto rows = select(all, [&](const Row& r) { return r.at("scenario") == scenario; });
    if (rows.empty()) {
        return;
    }
    std::printf("### Scenario %s\n\n", scenario.c_str());
    std::printf("Medians over the iterations, min–max in brackets.");
    std::vector<double> loads;
    for (const Row* row : rows) {
        // Skips rows without a load figure, which number() would turn into 0 and so pull the
        // median down.
        if (const auto found = row->find("load1"); found != row->end() && !found->second.empty()) {
            loads.push_back(number(*row, "load1"));
        }
    }
    const Spread load = spread(loads);
    if (load.count != 0) {
        std::printf(" 1-minute load average as each run started: %s.", show(load, "%.2f").c_str());
    }
    std::printf("\n\n");
    std::printf("| contestant | runs | wall s | cache evicted MiB | free after MiB | peak RSS MiB | page faults | failed runs |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& [code, name] : kContestantNames) {
        const auto mine = select(all, [&](const Row& r) {
            return r.at("scenario") == scenario && r.at("contestant") == code;
        });
        if (mine.empty()) {
            continue;
        }
        // Only counts the runs with a non-zero exit status; their figures still enter the medians
        // of the same table row.
        const auto failed = std::count_if(mine.begin(), mine.end(),
                                          [](const Row* r) { return number(*r, "exit_status") != 0; });
        // Brings each figure to the unit in the heading: bytes and KiB become MiB, and minor and
        // major faults are added up. The temporary strings from show() live until the call ends,
        // so their c_str() pointers stay valid.
        std::printf("| %s | %zu | %s | %s | %s | %s | %s | %ld |\n", name.c_str(), mine.size(),
                    show(spread(column(mine, [](const Row& r) { return number(r, "wall_s"); })), "%.3f").c_str(),
                    show(spread(column(mine, [](const Row& r) { return evictedBytes(r) / kMiB; })), "%.0f").c_str(),
                    show(spread(column(mine, [](const Row& r) { return number(r, "free_after_bytes") / kMiB; })), "%.0f").c_str(),
                    show(spread(column(mine, [](const Row& r) { return number(r, "maxrss_kib") / 1024; })), "%.0f").c_str(),
                    show(spread(column(mine, [](const Row& r) { return number(r, "minflt") + number(r, "majflt"); })), "%.0f").c_str(),
                    static_cast<long>(failed));
    }

    const auto wall = [](const Row& r) { return number(r, "wall_s"); };
    // Both figures come from the same run, so this share needs no pairing between contestants.
    const auto releaseShare = [](const Row& r) { return number(r, "release_s") / number(r, "wall_s"); };
    // The first code is the numerator, so a wall ratio below 1 means that A was faster.
    const Spread wallAB = pairedRatio(rows, "A", "B", wall);
    const Spread wallAC = pairedRatio(rows, "A", "C", wall);
    const Spread wallAF = pairedRatio(rows, "A", "F", wall);
    const Spread wallAS = pairedRatio(rows, "A", "S", wall);
    const Spread wallSF = pairedRatio(rows, "S", "F", wall);
    const Spread evictedAB = pairedRatio(rows, "A", "B", evictedBytes);
    const Spread shareP = spread(column(select(all, [&](const Row& r) { return r.at("scenario") == scenario && r.at("contestant") == "P"; }), releaseShare));
    const Spread shareF = spread(column(select(all, [&](const Row& r) { return r.at("scenario") == scenario && r.at("contestant") == "F"; }), releaseShare));

    // Divides the median of one contestant by that of the other, without regard to iterations.
    // With A at 2.0, 2.2, 6.0 and F at 1.6, 2.0, 2.1, this gives 2.2 / 2.0 = 1.100, while the
    // paired ratios 1.25, 1.10 and 2.86 have the median 1.25.
    const auto ofMedians = [&](const std::string& top, const std::string& bottom,
                               const std::function<double(const Row&)>& value) {
        const auto pick = [&](const std::string& code) {
            return spread(column(select(all, [&](const Row& r) {
                                     return r.at("scenario") == scenario && r.at("contestant") == code;
                                 }),
                                 value));
        };
        const Spread numerator = pick(top);
        const Spread denominator = pick(bottom);
        // Without data on either side, or with a zero median below the line, there is no ratio to
        // show.
        if (numerator.count == 0 || denominator.count == 0 || denominator.median <= 0) {
            return std::string("–");
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", numerator.median / denominator.median);
        return std::string(text);
    };

    std::printf("\nRatios: each iteration's pair, then the median (min–max) of those; beside it the\n"
                "ratio of the two medians, which one cold or warm run moves less.\n\n");
    std::printf("| ratio | paired | of medians |\n|---|---|---|\n");
    std::printf("| wall A / B (ramsweep / drop_caches) | %s | %s |\n", show(wallAB, "%.2f").c_str(), ofMedians("A", "B", wall).c_str());
    std::printf("| wall A / C (ramsweep / naive) | %s | %s |\n", show(wallAC, "%.3f").c_str(), ofMedians("A", "C", wall).c_str());
    std::printf("| wall A / F (ramsweep / floor) | %s | %s |\n", show(wallAF, "%.3f").c_str(), ofMedians("A", "F", wall).c_str());
    std::printf("| wall A / S (ramsweep / safe floor) | %s | %s |\n", show(wallAS, "%.3f").c_str(), ofMedians("A", "S", wall).c_str());
    std::printf("| wall S / F (safe floor / floor: the net's price) | %s | %s |\n", show(wallSF, "%.3f").c_str(), ofMedians("S", "F", wall).c_str());
    std::printf("| cache evicted A / B | %s | %s |\n", show(evictedAB, "%.3f").c_str(), ofMedians("A", "B", evictedBytes).c_str());
    std::printf("| arena release / run (P: munmap of the arena / its whole run) | %s | |\n", show(shareP, "%.4f").c_str());
    std::printf("| floor release / run (F: munmap / its whole run) | %s | |\n", show(shareF, "%.4f").c_str());

    std::printf("\nTargets (medians of the paired ratios):\n\n| target | measured | wanted | |\n|---|---|---|---|\n");
    // Holds for all three container series; the host scenarios are not judged by evicted cache.
    if (scenario.starts_with("container")) {
        verdict("cache evicted A / B", evictedAB, evictedAB.median >= 0.95, ">= 0.95");
    }
    verdict("wall A / F", wallAF, wallAF.median <= 1.25, "<= 1.25");
    verdict("wall A / S", wallAS, wallAS.median <= 1.05, "<= 1.05");
    Spread speedup = wallAC;
    if (speedup.count != 0) {
        // Turns A / C into C / A: a ratio of 0.25 is a speed-up of 4. Only the median is inverted,
        // which is enough because verdict() prints no min or max.
        speedup.median = 1.0 / wallAC.median;
    }
    verdict("speed-up over naive, C / A", speedup, speedup.median >= 3.0, ">= 3");
    // Prefers the share measured on P and falls back to F's munmap when P did not run; the label
    // below switches along with it.
    const Spread& share = shareP.count != 0 ? shareP : shareF;
    verdict(shareP.count != 0 ? "arena release share (P)" : "release share (F, floor's munmap)", share,
            share.median <= 0.05, "<= 0.05");
    std::printf("\n");
}

void reportScaling(const std::vector<Row>& all) {
    // Takes every series whose name starts with "scaling" into one table.
    const auto rows = select(all, [](const Row& r) { return r.at("scenario").starts_with("scaling"); });
    if (rows.empty()) {
        return;
    }
    std::printf("### Scaling (container, ramsweep only)\n\n");
    std::printf("| cache MiB | CPUs | runs | demand MiB | wall s | cache evicted MiB | 1 CPU / 2 CPUs wall |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    // Keyed by the cache size as a number so that the table rises by size; as text, "1024" would
    // come before "512".
    std::map<double, std::map<std::string, std::vector<const Row*>>> grid;
    for (const Row* row : rows) {
        grid[number(*row, "cache_mib")][row->at("cpus")].push_back(row);
    }
    for (const auto& [cacheMiB, byCpus] : grid) {
        // Pairs one-CPU and two-CPU runs of the same iteration.
        std::map<std::string, std::map<std::string, double>> byIteration;
        for (const auto& [cpus, runs] : byCpus) {
            for (const Row* run : runs) {
                byIteration[run->at("iteration")][cpus] = number(*run, "wall_s");
            }
        }
        std::vector<double> ratios;
        for (const auto& [iteration, walls] : byIteration) {
            // "0" and "0-1" are CPU lists: one CPU and two. Runs on any other list still get a
            // table row but take no part in the ratio.
            if (walls.count("0") != 0 && walls.count("0-1") != 0 && walls.at("0-1") > 0) {
                // Above 1 means the second CPU helped: 3.0 s on one and 2.0 s on two give 1.50.
                ratios.push_back(walls.at("0") / walls.at("0-1"));
            }
        }
        bool first = true;
        for (const auto& [cpus, runs] : byCpus) {
            std::printf("| %.0f | %s | %zu | %s | %s | %s | %s |\n", cacheMiB, cpus.c_str(), runs.size(),
                        show(spread(column(runs, [](const Row& r) { return number(r, "demand_bytes") / kMiB; })), "%.0f").c_str(),
                        show(spread(column(runs, [](const Row& r) { return number(r, "wall_s"); })), "%.3f").c_str(),
                        show(spread(column(runs, [](const Row& r) { return evictedBytes(r) / kMiB; })), "%.0f").c_str(),
                        first ? show(spread(ratios), "%.2f").c_str() : "");
            first = false;
        }
    }
    std::printf("\nDemand: what the system's own snapshot and rule give just before each run (print_demand).\n\n");
}

void reportMapping(const std::vector<Row>& all) {
    const auto rows = select(all, [](const Row& r) { return r.at("scenario").starts_with("mapping"); });
    if (rows.empty()) {
        return;
    }
    std::printf("### Mapping policies (same demand, 2 threads, one byte per 4 KiB page)\n\n");
    std::printf("| policy | runs | demand MiB | map s | touch s | unmap s | wall s | wall / huge |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::map<std::string, std::vector<const Row*>> byPolicy;
    for (const Row* row : rows) {
        // In the mapping scenarios the contestant column holds the name of the policy.
        byPolicy[row->at("contestant")].push_back(row);
    }
    const auto wall = [](const Row& r) { return number(r, "wall_s"); };
    // A fixed list sets the order of the rows. The names must match the text in the CSV exactly,
    // or the policy is left out.
    for (const char* policy : {"4k", "huge", "populate", "populate-huge"}) {
        // The lookup adds an empty entry for a policy that never ran, and the check below skips
        // it.
        const auto& runs = byPolicy[policy];
        if (runs.empty()) {
            continue;
        }
        // Builds one table cell from a figure that the contestant printed itself, since the phase
        // times are not columns of the CSV.
        const auto figure = [&](const char* key) {
            return show(spread(column(runs, [&](const Row& r) { return childFigure(r, key).value_or(0); })), "%.3f");
        };
        std::printf("| %s | %zu | %s | %s | %s | %s | %s | %s |\n", policy, runs.size(),
                    show(spread(column(runs, [](const Row& r) { return number(r, "demand_bytes") / kMiB; })), "%.0f").c_str(),
                    figure("map_s").c_str(), figure("touch_s").c_str(), figure("release_s").c_str(),
                    show(spread(column(runs, wall)), "%.3f").c_str(),
                    show(pairedRatio(rows, policy, "huge", wall), "%.2f").c_str());
    }
    std::printf("\n");
}

}  // namespace

// Exits with 2 for wrong usage, 1 when the files held no runs, and 0 once the report is printed.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_report runs.csv...\n");
        return 2;
    }
    std::vector<Row> rows;
    for (int i = 1; i < argc; ++i) {
        auto fileRows = readCsv(argv[i]);
        // All files are merged before the first report runs, because the reports keep pointers
        // into this vector.
        rows.insert(rows.end(), fileRows.begin(), fileRows.end());
    }
    if (rows.empty()) {
        std::fprintf(stderr, "bench_report: no runs in the files given\n");
        return 1;
    }
    // Older result files name the scenario without its series.
    for (const char* scenario : {"container-warm", "container-cold", "container", "host-warm", "host-cold", "host"}) {
        // Prints nothing for a scenario without rows, so the list can name all of them.
        reportContestScenario(rows, scenario);
    }
    reportScaling(rows);
    reportMapping(rows);
    return 0;
}

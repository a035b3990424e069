/*
 * Gathers the sites that variant recalibration works on, together with its settings. The
 * constructor reads and checks the command line, seeds the generator and declares the files; init
 * then opens the VCF caches, which must happen before an engine is created because each engine
 * copies them. An engine walks its shard window by window, turns call-set and aggregate records
 * into sites, and labels those from the resource records at the same start. Its finish converts
 * the priors and hands the sites over, and merge appends them to the algo's list in the order it
 * is called.
 */
#include "algo/vqsr/VarCal.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/describe_range.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFCache.h"

namespace {

using Event = VCFCache::Event;

const char kUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                      "         --resource resource.vcf --resource_param resource_params \\\n"
                      "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                      "         --tranches_file tranches_file [algo_options] recal.vcf\n\n";

// The rows of kOptions, in order. Every value is read by the algo itself
// (strtol and strtod rules: text after a number is ignored), so the rows
// are Text to the parser.
enum OptionRow {
    OPT_VCF,
    OPT_VAR_TYPE,
    OPT_RESOURCE,
    OPT_RESOURCE_PARAM,
    OPT_AGGREGATE_DATA,
    OPT_ANNOTATION,
    OPT_TRANCHE,
    OPT_ALL_POLY,
    OPT_IGNORE_INPUT_FILTERS,
    OPT_MAX_GAUSSIANS,
    OPT_MAX_NEG_GAUSSIANS,
    OPT_SRAND,
    OPT_CONSISTENT,
    OPT_PARTSIZE,
    OPT_SHRINKAGE,
    OPT_DIRICHLET,
    OPT_PRIOR_COUNTS,
    OPT_MAX_MQ,
    OPT_KMEANS_ITER,
    OPT_MAX_ITER,
    OPT_MIN_ITER,
    OPT_MIN_TRAINING_VARIANTS,
    OPT_STD_THRESH,
    OPT_PROB_TOL,
    OPT_MIN_ACCEPT_LOD,
    OPT_BAD_LOD_THRESH,
    OPT_TRANCHES_FILE,
    OPT_PLOT_SAMPLE_SIZE,
    OPT_PLOT_SIMU_STEPS,
    OPT_PLOT_FILE,
    OPT_TARGET_TITV,
    OPT_ITER_FOR_MARGINAL,
    OPT_ITER_FOR_MARGINAL_MODE,
    OPT_DEBUG,
    OPT_COUNT,
};

// The parser reports a row number that indexes this table and selects the case in the constructor,
// so a new option needs its row and its enumerator at the same position. The row for consistent is
// the one with 0 in the second column, and its case is the one that reads no value.
const OptionDef kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, "truth sensitivity level (default: [90,99,99.9,100])"},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot data output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// Catches a missing or extra row, with the + 1 for the closing null row, but not two rows in
// swapped order.
static_assert(sizeof kOptions / sizeof kOptions[0] == OPT_COUNT + 1, "one row per OptionRow");

constexpr int64_t kDefaultSeed = 47382911;
// Steps of the generator dropped after seeding.
constexpr uint64_t kSeedSteps = 801;

// Reads one option value by its rule and throws the algo's texts: not of
// the option's kind, beyond its type, or outside its bounds.
class ValueReader {
public:
    // Keeps a reference and two bare pointers and copies no text, so a reader must not outlive the
    // option it was made for; the constructor makes a new one for each. A null value becomes an
    // empty string, which the whole-number readers refuse as invalid.
    ValueReader(const std::string& algo, const char* option, const char* value)
        : algo_(algo), option_(option), value_(value ? value : "")
    {
    }

    [[noreturn]] void invalid() const
    {
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: Invalid %s value %s\n", algo_.c_str(), option_, value_));
    }

    // A whole number as strtol reads it with base 0, within 32 bits.
    int32_t int32() const
    {
        // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "12abc"
        // gives 12.
        const int64_t v = whole();
        if (v < INT32_MIN || v > INT32_MAX)
            beyondType();
        return static_cast<int32_t>(v);
    }
    int64_t int64() const { return whole(); }
    // A whole number of at least 1.
    int32_t positive() const
    {
        // Goes to readWhole directly rather than through whole, so that a number too large for 64
        // bits gets the same message with the allowed range as 0 or -3 does.
        int64_t v = 0;
        const int rc = readWhole(v);
        if (rc == EINVAL)
            invalid();
        if (rc != 0 || v < 1 || v > INT32_MAX)
            outside(describeRange(1, INT32_MAX));
        return static_cast<int32_t>(v);
    }
    double real() const
    {
        double v = 0;
        const int rc = parse_double(value_, v);
        // NaN has to be stopped here, because comparisons with it are false: a NaN prior_counts
        // would pass the constructor's check against the number of annotations.
        if (rc == EINVAL || std::isnan(v))
            invalid();
        if (rc != 0)
            beyondType();
        return v;
    }
    double within(double lo, double hi) const
    {
        double v = 0;
        const int rc = parse_double_range(value_, lo, hi, v);
        if (rc == EINVAL || std::isnan(v))
            invalid();
        // By now the text is known to be a number, so what remains is a bound that was missed, and
        // the message names the range.
        if (rc != 0)
            outside(describeRange(lo, hi));
        return v;
    }
    bool boolean() const
    {
        bool v = false;
        if (parse_bool(value_, v) != 0)
            invalid();
        return v;
    }

private:
    // strtol's reading: leading blanks, a sign, decimal, "0x" hexadecimal or
    // leading-zero octal; text after the number is ignored.
    int readWhole(int64_t& out) const
    {
        char* end = nullptr;
        // strtoll sets errno only on failure and never clears it, so an ERANGE left by an earlier
        // call would be taken for this one's.
        errno = 0;
        const long long v = std::strtoll(value_, &end, 0);
        // No character was consumed, so the text holds no number at all; this is told apart from a
        // number that is merely too large.
        if (end == value_)
            return EINVAL;
        if (errno == ERANGE)
            return ERANGE;
        out = v;
        return 0;
    }
    int64_t whole() const
    {
        int64_t v = 0;
        const int rc = readWhole(v);
        if (rc == EINVAL)
            invalid();
        if (rc != 0)
            beyondType();
        return v;
    }
    [[noreturn]] void beyondType() const
    {
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: %s val %s is out of range\n", algo_.c_str(), option_, value_));
    }
    [[noreturn]] void outside(const std::string& bound) const
    {
        throw InvalidArgument(ERRMSG_FORMAT("%s: %s val %s is %s\n", algo_.c_str(), option_, value_,
                                            bound.c_str()));
    }

    // Borrowed from the caller, none of them owned.
    const std::string& algo_;
    const char* option_;
    const char* value_;
};

} // namespace

// ---------------------------------------------------------------- resources

VarCal::Resource::Resource() = default;

// Copies the reader itself, not a pointer to it, so that each engine can set its contig and
// advance on its own. A resource whose reader is not open yet copies as one without a reader.
VarCal::Resource::Resource(const Resource& o)
    : reader(o.reader ? std::make_unique<VCFCache>(*o.reader) : nullptr), known(o.known),
      training(o.training), bad(o.bad), truth(o.truth), consensus(o.consensus), prior(o.prior),
      name(o.name)
{
}

VarCal::Resource::~Resource() = default;

void parseResource(VarCal::Resource& resource, const std::string& path, const std::string& text)
{
    // The name is what stands before the first comma, and key=value pairs follow:
    // "res1,training=true,prior=15" gives the name res1, sets training and makes the prior 15.
    // Text without a comma is refused, so a bare name is not enough.
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        throw RuntimeError(
            ERRMSG_FORMAT("%s: Failed to parse training data source %s\n", "ValCal", text.c_str()));
    resource.name = text.substr(0, comma);
    std::map<std::string, std::string> pairs;
    parse_key_values(text.substr(comma + 1), ",", "=", pairs);
    for (const auto& [key, value] : pairs) {
        // Picks the member that the key switches, or null for a key that is not a flag. Flags the
        // text does not mention keep the value they had in the resource.
        bool* flag = key == "known"       ? &resource.known
                     : key == "training"  ? &resource.training
                     : key == "bad"       ? &resource.bad
                     : key == "truth"     ? &resource.truth
                     : key == "consensus" ? &resource.consensus
                                          : nullptr;
        int rc = 0;
        if (flag)
            rc = parse_bool(value.c_str(), *flag);
        else if (key == "prior")
            rc = parse_double(value.c_str(), resource.prior);
        else
            continue; // other keys carry nothing here
        if (rc != 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Invalid %s value %s\n", "resource_param",
                                             key.c_str(), value.c_str()));
    }
    // Opened last, so that a malformed parameter text is reported before the file is touched.
    resource.reader = std::make_unique<VCFCache>(path, GenomeIndex::Param());
}

void WindowSiteIndex::build(const std::vector<VariantDatum>& sites, size_t first)
{
    pairs_.clear();
    // Only sites from first on are indexed, but under their position in the whole list, so
    // labelSites can use the numbers directly. They go stale as soon as the list is reordered.
    for (size_t i = first; i < sites.size(); ++i)
        pairs_.emplace_back(sites[i].start, static_cast<uint32_t>(i));
    // Pairs sort by start, then by index. Sites 7, 8 and 9 starting at 100, 105 and 100 give
    // starts_ 100, 100, 105 and indices_ 7, 9, 8.
    std::sort(pairs_.begin(), pairs_.end());
    starts_.clear();
    indices_.clear();
    for (const auto& [start, i] : pairs_) {
        starts_.push_back(start);
        indices_.push_back(i);
    }
}

std::pair<const uint32_t*, const uint32_t*> WindowSiteIndex::at(int32_t start) const
{
    // starts_ and indices_ run in parallel, so the range found in one is the range to return from
    // the other. In the example above, start 100 yields 7 and 9, and a start without sites yields
    // two equal pointers. The pointers hold only until the next build.
    const auto [lo, hi] = std::equal_range(starts_.begin(), starts_.end(), start);
    const uint32_t* base = indices_.data();
    return {base + (lo - starts_.begin()), base + (hi - starts_.begin())};
}

void labelSites(const VarCal::Resource& r, const std::vector<const Event*>& events, uint32_t start,
                uint32_t end, const WindowSiteIndex& index, std::vector<VariantDatum>& sites)
{
    // Resource records are judged with an empty ignore set, so --ignore_input_filters acts on
    // call-set and aggregate records alone.
    static const FilterSet kNoIgnored;
    for (const Event* e : events) {
        // The sign is tested before the cast, which would turn a negative start into a huge
        // unsigned one.
        if (e->start < 0 || static_cast<uint32_t>(e->start) < start || static_cast<uint32_t>(e->start) >= end)
            continue;
        const auto [from, to] = index.at(e->start);
        if (from == to)
            continue;
        const char* alt = e->has(Event::ALT) ? e->column(Event::ALT) : "";
        const int16_t type = alleleTypeMask(e->has(Event::REF) ? e->column(Event::REF) : "", alt);
        // A record can label a site as known, truth or training only if it has a recognised allele
        // type, a real ALT and a passing FILTER.
        const bool usable = type != 0 && std::strcmp(alt, ".") != 0 &&
                            !isFilteredOut(kNoIgnored, e->has(Event::FILTER) ? e->column(Event::FILTER) : "");
        for (const uint32_t* i = from; i != to; ++i) {
            VariantDatum& site = sites[*i];
            // Set before the tests below, so a bad resource marks each site at this start, even
            // through a filtered record or one of the other length class.
            site.bad |= r.bad;
            // Beyond the start, only the length class has to agree; the alleles themselves are not
            // compared.
            if (!usable || (type & ALLELE_TYPE_LENGTH) != (site.type & ALLELE_TYPE_LENGTH))
                continue;
            site.known |= r.known;
            site.truth |= r.truth;
            site.training |= r.training;
            // Keeps the largest prior seen. Sites begin at 2.0, so resources with priors 10 and 15
            // leave 15 in either order, and one with prior 1 changes nothing.
            if (r.prior > site.prior) // a NaN prior changes nothing
                site.prior = r.prior;
            if (r.consensus)
                ++site.cc;
        }
    }
}

// ---------------------------------------------------------------- engine

class VarCal::Result : public Algo::Result {
public:
    std::vector<VariantDatum> sites;
};

// Works through one shard. It owns copies of the algo's VCF caches, so that moving through its
// windows does not disturb other engines, and collects sites across exec calls until finish gives
// them away.
class VarCal::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, VarCal& algo) : Algo::Engine(ctx, algo), owner_(algo)
    {
        for (const auto& a : algo.aggregates_)
            aggregates_.push_back(std::make_unique<VCFCache>(*a));
        for (const auto& r : algo.resources_)
            resources_.push_back(std::make_unique<Resource>(*r));
        if (algo.input_)
            input_ = std::make_unique<VCFCache>(*algo.input_);
    }

    void init() override
    {
        Algo::Engine::init();
        const char* contig = ctx_->shard.contig;
        for (auto& a : aggregates_)
            a->setContig(contig);
        // The reader is dereferenced without a test, which holds because parseResource opens one
        // for each resource or throws.
        for (auto& r : resources_)
            r->reader->setContig(contig);
        if (input_)
            input_->setContig(contig);
    }

    void exec(uint32_t start, uint32_t end) override
    {
        fetch_start_ = end;
        events_.clear();
        // Without a call set the aggregates are not read either, and no site is made.
        if (!input_)
            return;
        // Marks where this window's sites begin. The sort, the index and the labels below work
        // from here on and leave earlier windows alone, so the whole list is in position order
        // only when windows arrive in ascending order.
        const size_t first = sites_.size();
        input_->advance(start, end);
        input_->getEvents(start, end, events_);
        addEvents(start, end, events_, sites_, false);
        for (auto& a : aggregates_) {
            a->advance(start, end);
            other_.clear();
            a->getEvents(start, end, other_);
            addEvents(start, end, other_, sites_, true);
        }
        // By start, call-set sites first at a shared one: the list then
        // follows positions, whatever the windows, and so do the draws that
        // walk it in training.
        if (!aggregates_.empty())
            std::stable_sort(sites_.begin() + static_cast<std::ptrdiff_t>(first), sites_.end(),
                             [](const VariantDatum& a, const VariantDatum& b) { return a.start < b.start; });
        // Resource records are matched in the window holding their start,
        // where the sites at that start were made: a window without sites
        // reads no resource.
        if (sites_.size() == first || resources_.empty())
            return;
        // Must follow the sort, since the index stores positions in sites_.
        index_.build(sites_, first);
        for (auto& r : resources_) {
            r->reader->advance(start, end);
            other_.clear();
            r->reader->getEvents(start, end, other_);
            // The labels combine by OR, maximum and count, so the order of the resources does not
            // affect the result.
            labelSites(*r, other_, start, end, index_, sites_);
        }
    }

    Algo::Result* finish() override
    {
        // Done once, after the last window: labelSites compares priors in the units the resources
        // give, so converting earlier would mix two scales.
        for (VariantDatum& site : sites_)
            site.prior = priorLogOdds(site.prior);
        auto* result = new Result;
        result->sites = std::move(sites_);
        // A moved-from vector has an unspecified content; clearing it makes it certainly empty.
        sites_.clear();
        return result;
    }

    // Turns one VCF's events of the window into sites: those that start in
    // the window, of a variant type the algo takes, whose FILTER passes.
    void addEvents(uint32_t start, uint32_t end, const std::vector<const Event*>& events,
                   std::vector<VariantDatum>& sites, bool aggregate) const
    {
        const VarCal& a = owner_;
        for (const Event* e : events) {
            // A record that starts before the window was taken in an earlier one.
            if (e->start < 0 || static_cast<uint32_t>(e->start) < start ||
                static_cast<uint32_t>(e->start) >= end)
                continue;
            VariantDatum site;
            // The prior of a site that no resource raises, and the threshold a resource's own
            // prior has to exceed.
            site.prior = 2.0;
            site.aggre = aggregate;
            site.type = alleleTypeMask(e->has(Event::REF) ? e->column(Event::REF) : "",
                                       e->has(Event::ALT) ? e->column(Event::ALT) : "", &site.alleleCount);
            if (site.type == 0)
                continue;
            // The classes are the bits of varTypeMask_: 1 for SNP, 2 for INDEL, 3 for both. A
            // record without the length bit counts as SNP, so with --var_type INDEL it gives 1 & 2
            // = 0 and is skipped.
            const int32_t cls = (site.type & ALLELE_TYPE_LENGTH) ? 2 : 1; // INDEL : SNP
            if (!(cls & a.varTypeMask_))
                continue;
            // Fills the annotation values in the order the annotations were given on the command
            // line, and a false result drops the record.
            if (!fillVariantDatum(*e, site, a.annotations_, a.contigMap_, &a.ignoreFilters_, a.params_.debug))
                continue;
            sites.push_back(std::move(site));
        }
    }

private:
    // Read for each record, so the algo must outlive its engines and must not change these
    // settings while they run.
    const VarCal& owner_;
    std::vector<std::unique_ptr<VCFCache>> aggregates_;
    std::vector<std::unique_ptr<Resource>> resources_;
    std::unique_ptr<VCFCache> input_;
    // Scratch lists reused from window to window; they hold pointers and do not own the events.
    std::vector<const Event*> events_, other_;
    std::vector<VariantDatum> sites_;
    WindowSiteIndex index_;
};

// ---------------------------------------------------------------- algo

const OptionDef* VarCal::options()
{
    return kOptions;
}

int64_t VarCal::resolveSeed(int64_t srand, int32_t (*device)())
{
    // Only an explicit --srand 0 gets here as 0 and takes its seed from device, so such runs
    // differ whenever device's answer does. Leaving the option out gives kDefaultSeed and a
    // repeatable run.
    return srand != 0 ? srand : static_cast<int64_t>(device());
}

VarCal::VarCal(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // A help request ends construction here, with no option read and no file declared.
    if (printHelp(parser, kUsage))
        return;

    // Before parsing: the scanner permutes argv.
    commandLine_ = algoCommandLine(argc, argv);

    std::string pendingResource;
    // Tracks whether a --resource still waits for its --resource_param. A second --resource, a
    // parameter without a resource, and a resource left over at the end all raise the same error.
    bool resourcePending = false;
    int64_t srand = kDefaultSeed;
    std::set<std::string> annotationsSeen;
    auto needsParam = [&] {
        return InvalidArgument(name_ + ": --resource_param need follow --resource");
    };
    auto checkContigs = [&](const char* path, int strict) {
        if (!check_vcf_file(ctx.reference, path, strict))
            throw InvalidArgument(name_ + ": Contigs in vcf " + path + " are not compatible with reference");
    };

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c == '?' || c == ':' || row < 0)
            throw InvalidArgument(name_ + ": unknown option");
        const char* value = parser.text();
        const ValueReader read(name_, kOptions[row].name, value);
        switch (row) {
        case OPT_VCF:
            // The call set is checked with strict 1, the resources further down with 0.
            checkContigs(value, 1);
            inputPath_ = value;
            break;
        case OPT_VAR_TYPE:
            varType_ = value;
            // The comparison ignores case, while varType_ keeps the spelling the user typed.
            if (strcasecmp(value, "SNP") == 0)
                varTypeMask_ = 1;
            else if (strcasecmp(value, "INDEL") == 0)
                varTypeMask_ = 2;
            else if (strcasecmp(value, "BOTH") == 0)
                varTypeMask_ = 3;
            else
                read.invalid();
            break;
        case OPT_RESOURCE:
            if (resourcePending)
                throw needsParam();
            checkContigs(value, 0);
            pendingResource = value;
            resourcePending = true;
            break;
        case OPT_RESOURCE_PARAM:
            if (!resourcePending)
                throw needsParam();
            // Stored as text only; the parameters are parsed in init, so a mistake in them shows
            // up there and not while options are read.
            resourceSpecs_.emplace_back(pendingResource, value);
            resourcePending = false;
            break;
        case OPT_AGGREGATE_DATA:
            aggregatePaths_.push_back(value);
            break;
        case OPT_ANNOTATION:
            // insert reports whether the name is new, and a repeat is refused because each
            // annotation becomes one dimension of the model. Names are compared exactly, so case
            // matters.
            if (!annotationsSeen.insert(value).second)
                throw InvalidArgument(name_ + ": --annotation " + value + " duplicated");
            annotations_.push_back(value);
            break;
        case OPT_TRANCHE:
            // Each --tranche adds one level, in command-line order.
            tranches_.push_back(read.within(0, 100));
            break;
        case OPT_ALL_POLY:
            allPoly_ = read.boolean();
            break;
        case OPT_IGNORE_INPUT_FILTERS:
            // "." names no filter; an empty piece is kept.
            forEachField(value, ",", LastField::Always, [&](std::string_view name) {
                if (name != ".")
                    ignoreFilters_.emplace(name);
            });
            break;
        case OPT_MAX_GAUSSIANS:
            params_.max_gaussians = read.positive();
            break;
        case OPT_MAX_NEG_GAUSSIANS:
            params_.max_neg_gaussians = read.positive();
            break;
        case OPT_SRAND:
            srand = read.int64();
            break;
        case OPT_CONSISTENT:
            params_.consistent = 1;
            break;
        case OPT_PARTSIZE:
            params_.partsize = read.positive();
            break;
        case OPT_SHRINKAGE:
            params_.shrinkage = read.real();
            break;
        case OPT_DIRICHLET:
            params_.dirichlet = read.real();
            break;
        case OPT_PRIOR_COUNTS:
            params_.prior_counts = read.real();
            break;
        case OPT_MAX_MQ:
            params_.max_mq = read.within(0, DBL_MAX);
            break;
        case OPT_KMEANS_ITER:
            params_.kmeans_iter = read.int32();
            break;
        case OPT_MAX_ITER:
            params_.max_iter = read.positive();
            break;
        case OPT_MIN_ITER:
            params_.min_iter = read.int32();
            break;
        case OPT_MIN_TRAINING_VARIANTS:
            params_.min_training_variants = read.int32();
            break;
        case OPT_STD_THRESH:
            params_.std_thresh = read.within(0, DBL_MAX);
            break;
        case OPT_PROB_TOL:
            params_.prob_tol = read.within(0, DBL_MAX);
            break;
        case OPT_MIN_ACCEPT_LOD:
            params_.min_accept_lod = read.real();
            break;
        case OPT_BAD_LOD_THRESH:
            params_.bad_lod_thresh = read.real();
            break;
        case OPT_TRANCHES_FILE:
            tranchesPath_ = value;
            break;
        case OPT_PLOT_SAMPLE_SIZE:
            plotSampleSize_ = read.int32();
            break;
        case OPT_PLOT_SIMU_STEPS:
            plotSimuSteps_ = read.positive();
            break;
        case OPT_PLOT_FILE:
            plotPath_ = value;
            break;
        case OPT_TARGET_TITV:
            targetTitv_ = read.within(0, DBL_MAX);
            break;
        case OPT_ITER_FOR_MARGINAL:
            params_.iter_for_marginal = read.int32();
            break;
        case OPT_ITER_FOR_MARGINAL_MODE:
            params_.iter_for_marginal_mode = read.int32();
            break;
        case OPT_DEBUG:
            params_.debug = read.int32();
            break;
        default:
            throw InvalidArgument(name_ + ": unknown option");
        }
    }

    // The checks, in this order.
    if (resourcePending)
        throw needsParam();
    // The value -1 can only mean that the option was not given, since positive refuses anything
    // below 1. INDEL alone gets 4 components, SNP and BOTH get 8.
    if (params_.max_gaussians == -1)
        params_.max_gaussians = varTypeMask_ == 2 ? 4 : 8;
    std::fprintf(stderr, "maxGaussians = %d\n", params_.max_gaussians);
    // After parsing, optind is the first argument that is not an option. Exactly one must remain,
    // the output file.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    if (!ctx.reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
    if (inputPath_.empty())
        throw InvalidArgument(name_ + ": missing input vcf file");
    if (resourceSpecs_.empty())
        throw InvalidArgument(name_ + ": missing options --resource and --resource_param");
    if (tranchesPath_.empty())
        throw InvalidArgument(name_ + ": missing option --tranches_file");
    if (annotations_.empty())
        throw InvalidArgument(name_ + ": missing option --annotation");
    const size_t n = annotations_.size();
    // Training sets hp_a to probSum plus prior_counts and takes the digamma of (hp_a - j) / 2 for
    // each dimension j, so prior_counts above the number of annotations keeps those arguments
    // positive. With 5 annotations, 5 is refused and 5.5 accepted.
    if (static_cast<double>(n) >= params_.prior_counts) {
        // Truncated toward zero, held to int for the message.
        const double pc = std::clamp(params_.prior_counts, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
        throw InvalidArgument(ERRMSG_FORMAT(
            "%s: prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.\n",
            name_.c_str(), static_cast<int>(pc), static_cast<int>(n)));
    }
    outputPath_ = argv[optind];

    std::map<std::string, int> names;
    ctx.reference->getContigs(contigs_, names);
    contigMap_.insert(names.begin(), names.end());

    seed_ = resolveSeed(srand);
    rng_ = std::make_unique<JavaUtil::Random>(seed_);
    // The skipped steps are part of what a seed means: another count would change each later draw,
    // and with it the fitted model.
    rng_->advance(kSeedSteps);

    // Every file the run reads, before any output is opened; the outputs
    // the recalibration writes.
    if (ctx.files) {
        ctx.files->addInput(inputPath_, "call set");
        for (const auto& [path, param] : resourceSpecs_)
            ctx.files->addInput(path, "training resource");
        for (const std::string& path : aggregatePaths_)
            ctx.files->addInput(path, "aggregate data");
    }
    declareOutput(outputPath_);
    declareOutput(tranchesPath_);
    if (!plotPath_.empty())
        declareOutput(plotPath_);
}

VarCal::~VarCal() = default;

void VarCal::init()
{
    // A help run has no paths to open.
    if (ctx_->mode == MODE_HELP)
        return;
    Algo::init();
    for (const std::string& path : aggregatePaths_)
        aggregates_.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));
    for (const auto& [path, param] : resourceSpecs_) {
        auto r = std::make_unique<Resource>();
        // Throws on malformed parameters before the resource joins the list, so resources_ only
        // holds entries with an open reader.
        parseResource(*r, path, param);
        resources_.push_back(std::move(r));
    }
    if (!inputPath_.empty())
        input_ = std::make_unique<VCFCache>(inputPath_, GenomeIndex::Param());
}

Algo::Engine* VarCal::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void VarCal::merge(const ShardRecord*, Algo::Result* result)
{
    // Takes ownership before anything else, so the result is freed on the early return as well.
    std::unique_ptr<Algo::Result> owned(result);
    // A null result, or one of another type, gives null here and adds nothing.
    auto* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    // The first shard's list is taken over whole; later ones are moved in behind it, element by
    // element.
    if (sites_.empty())
        sites_ = std::move(r->sites);
    else
        sites_.insert(sites_.end(), std::make_move_iterator(r->sites.begin()),
                      std::make_move_iterator(r->sites.end()));
}

REGISTER_ALGO(VarCal, "VarCal", "VarCal", kOptions);

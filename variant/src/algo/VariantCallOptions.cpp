// The callers' options that act on the algo as a whole: --model, the
// split-group file, the --merge run, the output and the inputs, --given,
// --sample and --phmm_param.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/VariantCallAlgo.h"
#include "algo/caller_option_rows.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vmodel/json_util.h"
#include "algo/vmodel/model_file.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "base/OptionParser.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFWriter.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

namespace {

// Only the full spelling counts, as a word of its own or followed by '='. Comparing 8 characters
// includes the '=', so a longer name that merely starts with "--model" is not taken for it.
bool isModelOption(const char* a)
{
    return strcmp(a, "--model") == 0 || strncmp(a, "--model=", 8) == 0;
}

// The row getopt_long would take for a long option name: an exact match, else
// the only row the name abbreviates.
const OptionDef* findLong(const OptionDef* table, const std::string& name)
{
    // Counts the rows that begin with the name and answers only when there is exactly one. In a
    // table with emit_conf and emit_mode, "emit" matches two rows and gives null, while "emit_c"
    // gives emit_conf. An exact match returns at once, even if it is also the start of a longer
    // name.
    const OptionDef* prefixed = nullptr;
    int prefixes = 0;
    for (const OptionDef* r = table; r && r->name; r++) {
        if (name == r->name)
            return r;
        if (!name.empty() && strncmp(r->name, name.c_str(), name.size()) == 0) {
            prefixed = r;
            prefixes++;
        }
    }
    return prefixes == 1 ? prefixed : nullptr;
}

const OptionDef* findShort(const OptionDef* table, char letter)
{
    // Rows whose letter is 0 have no short form and are passed over.
    for (const OptionDef* r = table; r && r->name; r++)
        if (r->letter && r->letter == letter)
            return r;
    return nullptr;
}

} // namespace

// Replaces the --model words of the command line with the option words stored in the model, at the
// same position, so options written after --model are still parsed after the model's. It must
// therefore run before the arguments are parsed. Without --model, argc and argv stay as they are;
// otherwise they end up pointing into argvStore, which has to stay unchanged while they are in
// use.
void VariantCallAlgo::loadModelFile(int* argc, char*** argv, const OptionDef* options)
{
    const int n = *argc;
    char** av = *argv;
    int at = -1;
    bool inOneWord = false;
    std::string path;
    for (int i = 0; i < n; i++) {
        if (!av[i] || !isModelOption(av[i]))
            continue;
        // The rewritten arguments have room for one model's words only.
        if (at >= 0)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Only one --model option is allowed", name_.c_str()));
        // Remembers the option word itself, because i may move on to the value below.
        at = i;
        // "--model" has 7 characters, so index 7 holds either the '=' or the terminator, and the
        // path of the one-word form starts at index 8.
        if (av[i][7] == '=') {
            inOneWord = true;
            path = av[i] + 8;
            continue;
        }
        if (i + 1 >= n)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Missing model file name", name_.c_str()));
        if (!av[i + 1])
            return;
        // Stepping over the value keeps a file name that looks like the option from being counted
        // as a second --model.
        path = av[++i];
    }
    if (at < 0)
        return;

    std::string fileHeader;
    ModelText text;
    if (!readModelFile(path, fileHeader, text))
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: Failed to load from model file %s", name_.c_str(), path.c_str()));
    modelPath = path;
    // Read at start-up only: no output of the run may land on it.
    addInputFile(path, "model file");
    // The returned words point into the strings of modelParams, so that vector must not change
    // while argvStore refers to them.
    std::vector<char*> words = loadModelDocument(path, text.view(), options);
    // The text is moved only now, since loadModelDocument reads it through a view.
    if (keepModelDocument)
        modelDocument = std::make_shared<const ModelText>(std::move(text));
    if (!words.empty()) {
        std::vector<std::string> list(words.begin(), words.end());
        fprintf(stderr, "%s: options from model file %s: %s\n", name_.c_str(), path.c_str(),
                joinStrings(list, ' ').c_str());
    }

    // Example: five arguments with "--model m.json" among them and three words from the model give
    // 5 - 2 + 3 = 6 entries. The two-word form skips the file name as well as the option.
    argvStore.clear();
    argvStore.reserve(n + words.size() + 1);
    for (int i = 0; i < n; i++) {
        if (i == at) {
            argvStore.insert(argvStore.end(), words.begin(), words.end());
            if (!inOneWord)
                i++;
            continue;
        }
        argvStore.push_back(av[i]);
    }
    *argc = static_cast<int>(argvStore.size());
    // The closing null is added after argc was taken, so it is not counted, and data() is read
    // last because adding an entry may move the storage.
    argvStore.push_back(nullptr);
    *argv = argvStore.data();
}

// Checks that the document belongs to this algo, loads the model, puts its ID into the output
// header and returns its option words once each has been checked against the option table. A JSON
// error, such as a member that is not a string, is reported as an invalid model file.
std::vector<char*> VariantCallAlgo::loadModelDocument(const std::string& path, std::string_view text,
                                                      const OptionDef* options)
{
    try {
        // Only these members are used here; the whole document is parsed
        // only when the quick scan cannot vouch for it.
        std::optional<nlohmann::json> members = jsonObjectMembers(text, {"algo_name", "model_ID", "algo_param"});
        nlohmann::json doc = members ? std::move(*members) : nlohmann::json::parse(text);
        if (jsonHasKey("algo_name", doc) && doc["algo_name"] != nlohmann::json(name_))
            throw InvalidArgument(
                ERRMSG_FORMAT("%s: Incompatible model file %s", name_.c_str(), path.c_str()));
        if (!loadModel(text))
            throw InvalidArgument(
                ERRMSG_FORMAT("%s: Error loading model file %s", name_.c_str(), path.c_str()));
        if (jsonHasKey("model_ID", doc)) {
            modelId = doc["model_ID"].get<std::string>();
            if (!modelId.empty())
                header.addMeta("QuorvaneModelID", modelId);
        }
        if (jsonHasKey("algo_param", doc))
            modelParams = splitString(doc["algo_param"].get<std::string>(), ' ');
    } catch (const nlohmann::json::exception& e) {
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: Invalid model file %s: %s", name_.c_str(), path.c_str(), e.what()));
    }

    // Blanks in a row leave empty words, which are no options; a model may
    // set the algo's tuning options only, never a file or a positional
    // argument such as the output.
    std::vector<char*> words;
    for (std::string& w : modelParams)
        if (!w.empty())
            words.push_back(w.data());
    for (size_t i = 0; i < words.size(); i++) {
        const char* w = words[i];
        auto refuse = [&]() {
            throw InvalidArgument(ERRMSG_FORMAT("%s: Model file %s may set only tuning options, not '%s'",
                                                name_.c_str(), path.c_str(), w));
        };
        // An option whose value is the next word must have one.
        auto takeValue = [&]() {
            // Moving i past the value keeps the loop from judging it as an option of its own.
            if (i + 1 >= words.size())
                refuse();
            i++;
        };
        if (strncmp(w, "--", 2) == 0 && w[2]) {
            const char* eq = strchr(w, '=');
            // The name ends at '=' when there is one. The refusal below uses the row's full name,
            // so an abbreviation is judged like the full spelling.
            std::string name = eq ? std::string(w + 2, eq) : std::string(w + 2);
            const OptionDef* row = findLong(options, name);
            if (!row || fileOptions.count(row->name))
                refuse();
            // Only a required value (has_arg 1) may be the next word; getopt_long takes an
            // optional one only from the same word.
            if (row->has_arg == 1 && !eq)
                takeValue();
        } else if (w[0] == '-' && w[1] && strcmp(w, "--") != 0) {
            // Walks through letters grouped behind one dash. In "-ab5", if a takes no value and b
            // does, a is checked first, then b takes "5" and the loop stops, so the value's
            // characters are not looked up as options. Only a letter at the end of the word takes
            // the next word as its value.
            for (const char* c = w + 1; *c; c++) {
                const OptionDef* row = findShort(options, *c);
                if (!row || fileOptions.count(row->name))
                    refuse();
                if (row->has_arg == 1 && !c[1])
                    takeValue();
                if (row->has_arg != 0)
                    break;
            }
        } else {
            // Reached by plain words, by "-" and by "--", which would end the option parsing.
            refuse();
        }
    }
    return words;
}

// Reads tab-separated lines: the first field names a group, the others its samples. An empty first
// field continues the group of an earlier line, so "a.vcf<tab>S1" followed by "<tab>S2" gives
// a.vcf both S1 and S2. A group named without samples gets no entry until a later line adds one.
void VariantCallAlgo::loadSplitConfig(const std::string& path)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw InvalidArgument(ERRMSG_FORMAT("%s: failed to open split config file %s, %s", name_.c_str(),
                                            path.c_str(), strerror(errno)));
    auto failed = [&]() {
        return InvalidArgument(
            ERRMSG_FORMAT("%s: failed to load split config file %s", name_.c_str(), path.c_str()));
    };
    std::string group;
    std::string line;
    char buf[4096];
    size_t lineNumber = 0;
    for (bool end = false; !end;) {
        line.clear();
        // A line longer than the buffer arrives in several pieces, which are joined until one ends
        // in a newline. A result of 0 means the end of the input.
        for (;;) {
            int64_t r = in->read_until(buf, sizeof(buf), '\n');
            if (r < 0)
                throw failed();
            if (r == 0) {
                end = true;
                break;
            }
            line.append(buf, r);
            if (buf[r - 1] == '\n')
                break;
        }
        // A last line without a newline is still processed; only an empty remainder ends the loop
        // here.
        if (end && line.empty())
            break;
        lineNumber++;
        // A file saved on Windows: a byte-order mark would become part of the
        // first group's file name, a carriage return part of the last sample.
        if (lineNumber == 1)
            line.erase(0, byteOrderMarkLength(line));
        // Trailing tabs go too, so a line of nothing but tabs counts as blank and is skipped
        // below.
        while (!line.empty() && (line.back() == '\t' || line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields = splitString(line, '\t');
        if (!fields[0].empty()) {
            group = fields[0];
        } else if (group.empty()) {
            ERRMSG_PRINT(stderr, "%s: Missing split group name at line %zu in file %s\n",
                    name_.c_str(), lineNumber, path.c_str());
            throw failed();
        }
        for (size_t k = 1; k < fields.size(); k++)
            if (!fields[k].empty())
                splitGroups[group].push_back(fields[k]);
    }
}

// Merges the partial files into the output in the order given, through a writer that exists only
// for this call.
void VariantCallAlgo::mergePartialFiles(int n, char* const* files)
{
    GenomeIndex::Param param;
    param.format = "vcf";
    param.exact = false;
    param.coarse = true;
    param.lazy = false;
    if (ctx_->files)
        for (int i = 0; i < n; i++)
            ctx_->files->addInput(files[i], "partial file");

    if (!splitGroups.empty()) {
        // The groups need the samples, which the first partial file's header
        // names; without it the output is not split.
        IOHandle* raw = n > 0 ? openIOHandle(files[0], "r") : nullptr;
        // The suffix of the output path, not the partial file's own name, decides whether that
        // file is read as BGZF. When the open failed, raw is null and so is the handle.
        std::unique_ptr<IOHandle> in(raw && outputPath.ends_with(".gz") ? new BGZFHandle(raw, -1)
                                                                        : raw);
        if (!in || !header.read(in.get()))
            splitGroups.clear();
    }
    writer = createWriter(name_, outputPath, splitGroups, header, param);
    if (ctx_->pool && ctx_->pool->numThreads() >= 2)
        writer->setThreadPool(ctx_->pool);
    if (!splitGroups.empty())
        writer->writeHeader(header);
    for (int i = 0; i < n; i++) {
        writer->merge(files[i]);
        inputFiles.push_back(files[i]);
    }
    // The member is cleared before close(), so a throwing close leaves no pointer to a deleted
    // writer behind. The local pointer is deleted on both ways out.
    VCFWriter* w = writer;
    writer = nullptr;
    try {
        w->close();
    } catch (...) {
        delete w;
        throw;
    }
    delete w;
}

// Returns false for an option it does not know, which leaves that option to the calling code.
// Settings of the algo are stored at once, while values that need a later step are collected in
// out.
bool VariantCallAlgo::takeCallerOption(const OptionParser& parser, CallerOptions& out)
{
    const std::string option = parser.row().name;
    const char* value = parser.text();
    if (option == "annotation") {
        split_string(value, ",", out.annotations);
    } else if (option == "dbsnp") {
        dbsnpPath = value;
    } else if (option == "call_conf") {
        callConf = parser.realValue();
    } else if (option == "emit_conf") {
        emitConf = parser.realValue();
    } else if (option == "snp_heterozygosity") {
        priors.snpHeterozygosity = parser.realValue();
    } else if (option == "indel_heterozygosity") {
        priors.indelHeterozygosity = parser.realValue();
    } else if (option == "emit_mode") {
        // The words are the modes in EmitMode order.
        emitMode = parser.wordIndex();
    } else if (option == "genotype_model") {
        genotypeModel = parser.wordIndex();
    } else if (option == "given") {
        out.given = value;
    } else if (option == "merge") {
        out.merge = true;
    } else if (option == "phmm_param") {
        // Two occurrences "a=1" and "b=2" become "a=1,b=2".
        if (!out.phmmParam.empty())
            out.phmmParam += ",";
        // The occurrences form one list, read when the model is set up, so
        // a bad item names all of it.
        out.phmmParam += value;
    } else if (option == "sample") {
        split_string(value, ",", out.samples);
    } else {
        return false;
    }
    return true;
}

void VariantCallAlgo::takeOutputArgument(int argc, char** argv, bool moreArguments)
{
    // Relies on the options having been parsed already: optind is then the index of the first
    // argument that is not an option, which is the output.
    const int left = argc - optind;
    if (left < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (!moreArguments && left > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    setOutputPath(argv[optind]);
}

// Needs at least two arguments, the output and one partial file, and only prepares the merge,
// which runs when mergeJob is called.
void VariantCallAlgo::bindMergeArguments(int argc, char** argv)
{
    if (ctx_->mode != MODE_NON_TRAVERSAL)
        throw InvalidArgument(name_ + ": --merge must not have input reference or bam files");
    if (argc - optind < 2)
        throw InvalidArgument(name_ + ": no partial files for merge");
    // The job keeps its own copies of the names, so it does not depend on argv still being there
    // when it runs. It also holds this, so the algo must outlive it.
    std::vector<std::string> stored(argv + optind + 1, argv + argc);
    mergeJob = [this, stored]() {
        std::vector<char*> ptrs;
        for (const std::string& s : stored)
            ptrs.push_back(const_cast<char*>(s.c_str()));
        mergePartialFiles(static_cast<int>(ptrs.size()), ptrs.data());
    };
}

void VariantCallAlgo::applyPhmmParam(PairHMM& hmm, const CallerOptions& options) const
{
    if (options.phmmParam.empty())
        return;
    const std::map<std::string, double> settings =
        optionKeyValues(name_, caller_options::kPhmmParam, options.phmmParam.c_str());
    // The model ignores names it does not know; a caller must not, or a
    // misspelt key would leave the model at its default unnoticed.
    bool unknown = false;
    // Goes through all keys before failing, so each unknown one is printed. With an unknown key,
    // setParams is not called at all.
    for (const auto& [key, value] : settings)
        if (!hmm.knowsParam(key)) {
            std::fprintf(stderr, "%s: unknown phmm_param key %s\n", name_.c_str(), key.c_str());
            unknown = true;
        }
    if (unknown || !hmm.setParams(settings))
        throw InvalidArgument(name_ + ": invalid phmm_param settings " + options.phmmParam);
}

void VariantCallAlgo::openGiven(const std::string& path)
{
    addInputFile(path, "given file");
    // release() hands the cache over to the plain pointer, which no longer frees it by itself.
    given = openCheckedVcf(ctx_->reference, path, name_).release();
}

// Expects samples to hold the input samples in input order, and replaces it with the chosen ones
// in the order of names. Inputs A, B, C with names C, A give samples C, A, sampleInputIndex 2, 0
// and inputSampleColumn 1, -1, 0, so the two index lists undo each other.
void VariantCallAlgo::selectSamples(const std::vector<std::string>& names)
{
    const std::vector<std::string> inputs = samples;
    std::vector<std::string> chosen;
    std::vector<int> chosenInput;
    std::vector<int> column(inputs.size(), -1);
    bool bad = false;
    for (const std::string& s : names) {
        if (std::find(chosen.begin(), chosen.end(), s) != chosen.end()) {
            fprintf(stderr, "%s: sample name %s is already specified\n", name_.c_str(), s.c_str());
            bad = true;
            continue;
        }
        auto it = std::find(inputs.begin(), inputs.end(), s);
        if (it == inputs.end()) {
            fprintf(stderr, "%s: sample name %s is not in input\n", name_.c_str(), s.c_str());
            bad = true;
            continue;
        }
        const int input = static_cast<int>(it - inputs.begin());
        column[static_cast<size_t>(input)] = static_cast<int>(chosen.size());
        chosen.push_back(s);
        chosenInput.push_back(input);
    }
    // All bad names have been printed by now, and the members are untouched when this throws.
    if (bad)
        throw InvalidArgument(name_ + ": invalid sample list");
    samples = chosen;
    sampleInputIndex = chosenInput;
    inputSampleColumn = column;
}

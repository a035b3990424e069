/*
 * Turns variant records into the numeric rows that the boosters score. A fixed catalogue pairs
 * each feature name with a function that reads it from a Record, and a feature's place there is
 * its index everywhere else. Encoders first replace texts such as alleles with integer codes
 * stored in the Record. A model's own feature lists are then resolved by name to catalogue
 * indexes, so its columns may come in another order or be a subset. Changing a category list or
 * its order changes the codes a trained model receives.
 */
#include "algo/vmodel/DNAModelData.h"

#include <algorithm>
#include <cstdlib>

#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

typedef DNAModelData::Record R;

// The readers are lambdas without captures, which convert to plain function pointers, so an entry
// holds no state and can be called from several threads.
struct Feature {
    const char* name;
    double (*value)(const R&);
};

// The catalogue: column i of every model row is feature i.
const Feature kCatalogue[DNAModelData::kFeatureCount] = {
    {"QUAL", [](const R& r) { return r.qual; }},
    {"MQRankSum", [](const R& r) { return r.mqRankSum; }},
    {"FS", [](const R& r) { return r.fs; }},
    {"MQ", [](const R& r) { return r.mq; }},
    {"MQ0", [](const R& r) { return double(r.mq0); }},
    {"SOR", [](const R& r) { return r.sor; }},
    {"DP", [](const R& r) { return double(r.dp); }},
    {"QD", [](const R& r) { return r.qd; }},
    {"NBQ", [](const R& r) { return r.nbq; }},
    {"GQ", [](const R& r) { return double(r.gq); }},
    {"Entropy", [](const R& r) { return r.entropy; }},
    {"ReadPosEndDist", [](const R& r) { return r.readPosEndDist; }},
    {"AC", [](const R& r) { return double(r.acCode); }},
    {"DB", [](const R& r) { return double(r.dbCode); }},
    {"REF", [](const R& r) { return double(r.refCode); }},
    {"ALT", [](const R& r) { return double(r.altCode); }},
    {"AD_0", [](const R& r) { return double(r.ad0); }},
    {"AD_2", [](const R& r) { return double(r.ad2); }},
    {"PL_1", [](const R& r) { return double(r.pl1); }},
    {"PL_2", [](const R& r) { return double(r.pl2); }},
    {"PL_3", [](const R& r) { return double(r.pl3); }},
    {"PL_1_r", [](const R& r) { return r.pl1Ratio; }},
    {"PL_5_r", [](const R& r) { return r.pl5Ratio; }},
    {"PLdiffOverDP", [](const R& r) { return r.plDiffOverDP; }},
    {"DPdiffratio", [](const R& r) { return r.dpDiffRatio; }},
    {"AD_1_r", [](const R& r) { return r.ad1Ratio; }},
    {"AD_2_r", [](const R& r) { return r.ad2Ratio; }},
    {"AD_diff_DP", [](const R& r) { return r.adDiffDP; }},
    {"PL_12_diff_r", [](const R& r) { return r.pl12DiffRatio; }},
    {"AD_12_diff", [](const R& r) { return double(r.ad12Diff); }},
    {"PL_12_diff_DP", [](const R& r) { return r.pl12DiffDP; }},
    {"MQ_by_NBQ", [](const R& r) { return r.mqByNbq; }},
    {"MQRS_by_DP", [](const R& r) { return r.mqrsByDP; }},
    {"UDP_r", [](const R& r) { return r.udpRatio; }},
    {"GQ_by_DP", [](const R& r) { return r.gqByDP; }},
    {"PL_34_diff_r", [](const R& r) { return r.pl34DiffRatio; }},
    {"PL_35_diff_r", [](const R& r) { return r.pl35DiffRatio; }},
    {"PL_01_diff", [](const R& r) { return double(r.pl01Diff); }},
    {"PL_02_diff", [](const R& r) { return double(r.pl02Diff); }},
    {"PL_23_diff_DP", [](const R& r) { return r.pl23DiffDP; }},
    {"PL_13_diff_DP", [](const R& r) { return r.pl13DiffDP; }},
    {"mq_prev_diff_r", [](const R& r) { return r.mqPrevDiffRatio; }},
    {"mq_after_diff_r", [](const R& r) { return r.mqAfterDiffRatio; }},
    {"pos_dist_mean", [](const R& r) { return r.posDistMean; }},
    {"mq_diff_mean", [](const R& r) { return r.mqDiffMean; }},
    {"qual_prev_diff_r", [](const R& r) { return r.qualPrevDiffRatio; }},
    {"qual_after_diff_r", [](const R& r) { return r.qualAfterDiffRatio; }},
    {"UDP_diff", [](const R& r) { return double(r.udpDiff); }},
    {"GC", [](const R& r) { return r.gc; }},
    {"NB_20", [](const R& r) { return double(r.nb20); }},
    {"NB_100", [](const R& r) { return double(r.nb100); }},
    {"NB_200", [](const R& r) { return double(r.nb200); }},
    {"NB_1000", [](const R& r) { return double(r.nb1000); }},
    {"NB_QUAL_MEAN_100", [](const R& r) { return r.nbQualMean[0]; }},
    {"NB_QUAL_MEAN_200", [](const R& r) { return r.nbQualMean[1]; }},
    {"NB_QUAL_MEAN_1000", [](const R& r) { return r.nbQualMean[2]; }},
    {"NB_MQ_MEAN_100", [](const R& r) { return r.nbMqMean[0]; }},
    {"NB_MQ_MEAN_200", [](const R& r) { return r.nbMqMean[1]; }},
    {"NB_MQ_MEAN_1000", [](const R& r) { return r.nbMqMean[2]; }},
    {"NB_NBQ_MEAN_100", [](const R& r) { return r.nbNbqMean[0]; }},
    {"NB_NBQ_MEAN_200", [](const R& r) { return r.nbNbqMean[1]; }},
    {"NB_NBQ_MEAN_1000", [](const R& r) { return r.nbNbqMean[2]; }},
    {"NB_GQ_MEAN_100", [](const R& r) { return r.nbGqMean[0]; }},
    {"NB_GQ_MEAN_200", [](const R& r) { return r.nbGqMean[1]; }},
    {"NB_GQ_MEAN_1000", [](const R& r) { return r.nbGqMean[2]; }},
    {"NB_ReadPosEndDist_MEAN_100", [](const R& r) { return r.nbReadPosEndDistMean[0]; }},
    {"NB_ReadPosEndDist_MEAN_200", [](const R& r) { return r.nbReadPosEndDistMean[1]; }},
    {"NB_ReadPosEndDist_MEAN_1000", [](const R& r) { return r.nbReadPosEndDistMean[2]; }},
    {"NB_AD_diff_DP_MEAN_100", [](const R& r) { return r.nbAdDiffDPMean[0]; }},
    {"NB_AD_diff_DP_MEAN_200", [](const R& r) { return r.nbAdDiffDPMean[1]; }},
    {"NB_AD_diff_DP_MEAN_1000", [](const R& r) { return r.nbAdDiffDPMean[2]; }},
    {"REF_ALT_inter", [](const R& r) { return double(r.refAltCode); }},
    {"AC_MLEAF_inter", [](const R& r) { return double(r.acMleafCode); }},
    {"RU_A_r", [](const R& r) { return r.ruARatio; }},
    {"RU_C_r", [](const R& r) { return r.ruCRatio; }},
    {"RU_G_r", [](const R& r) { return r.ruGRatio; }},
    {"RU_T_r", [](const R& r) { return r.ruTRatio; }},
    {"RU", [](const R& r) { return double(r.ruCode); }},
    {"RPA_0", [](const R& r) { return double(r.rpa0); }},
    {"RPA_1_d", [](const R& r) { return double(r.rpa1Diff); }},
    {"RPA_2_d", [](const R& r) { return double(r.rpa2Diff); }},
    {"DB_present", [](const R& r) { return double(r.dbPresent); }},
};

// Index of NB_AD_diff_DP_MEAN_1000, the last entry shared by SNP and indel models. An entry
// inserted above it moves this boundary, so the number must move too.
const int kLastCommonFeature = 70;

// Entries 0 to 70 without MQ0 and GC, which makes 69 names. Those two stay in the catalogue, so a
// model that lists them by name can still use them.
std::vector<std::string> commonFeatureList()
{
    std::vector<std::string> names;
    for (int i = 0; i <= kLastCommonFeature; i++) {
        std::string name = kCatalogue[i].name;
        if (name != "MQ0" && name != "GC")
            names.push_back(name);
    }
    return names;
}

// The loops below wrap this in a std::string because iterating over the array itself would also
// visit its terminating null.
const char kBases[] = "ACGT";

// In byte order, as the encoders' code order is.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Gives 16 texts: 4 single bases and 12 ordered pairs of different bases. Both "A,C" and "C,A" are
// present with codes of their own; after sorting, "A" is 0, "A,C" is 1 and "C" is 4.
std::vector<std::string> snpAltCategories()
{
    std::vector<std::string> v;
    for (char a : std::string(kBases)) {
        v.push_back(std::string(1, a));
        for (char b : std::string(kBases))
            if (b != a)
                v.push_back(std::string{a, ',', b});
    }
    return sorted(v);
}

// Gives 36 texts: 12 of one reference and one alternate base, and 24 with a second alternate that
// differs from both. Sorted, they begin "A_C", "A_C,G", "A_C,T", "A_G".
std::vector<std::string> snpRefAltCategories()
{
    std::vector<std::string> v;
    for (char r : std::string(kBases))
        for (char a : std::string(kBases)) {
            if (a == r)
                continue;
            v.push_back(std::string{r, '_', a});
            for (char b : std::string(kBases))
                if (b != r && b != a)
                    v.push_back(std::string{r, '_', a, ',', b});
        }
    return sorted(v);
}

// Bases, 2-base texts of two different bases, and the 3-base texts that
// keep3 accepts.
void addShortTexts(std::vector<std::string>& v, bool (*keep3)(char a, char b, char c))
{
    for (char a : std::string(kBases)) {
        v.push_back(std::string(1, a));
        for (char b : std::string(kBases)) {
            if (b != a)
                v.push_back(std::string{a, b});
            // This loop also runs when b equals a, so a text such as "AAC" can be accepted
            // although "AA" is not.
            for (char c : std::string(kBases))
                if (keep3(a, b, c))
                    v.push_back(std::string{a, b, c});
        }
    }
}

// Bases, and 2- and 3-base texts whose last base differs from the first.
std::vector<std::string> indelAlleleCategories()
{
    std::vector<std::string> v;
    // Gives 4 single bases, 12 pairs and 48 triples, 65 texts with "multi". A triple such as "ACA"
    // ends as it began and is left out, so it gets the code for unknown values.
    addShortTexts(v, [](char a, char, char c) { return c != a; });
    v.push_back("multi");
    return sorted(v);
}

// The empty text, lengths 4 to 14, bases, and 2- and 3-base texts that are
// not one base repeated.
std::vector<std::string> indelRuCategories()
{
    std::vector<std::string> v{""};
    // Lengths are kept as text and sorted by bytes, not by number, so "10" to "14" receive lower
    // codes than "4".
    for (int n = 4; n <= 14; n++)
        v.push_back(std::to_string(n));
    addShortTexts(v, [](char a, char b, char c) { return !(a == b && b == c); });
    v.push_back("multi");
    return sorted(v);
}

// Not in byte order, unlike the sorted lists above: "1,1" is 0, "1" is 1 and "2" is 2. Sorting
// this list would swap the first two codes.
const std::vector<std::string> kAcCategories{"1,1", "1", "2"};
const std::vector<bool> kDbCategories{false, true};

} // namespace

// A category's code is its position in the list. The categories must be distinct: a repeat would
// leave fewer codes than positions, and the code for unknown values could then equal that of a
// real category.
template <class T>
DNAModelData::Encoder<T>::Encoder(const std::vector<T>& categories) : values(categories)
{
    for (size_t i = 0; i < values.size(); i++)
        codes.emplace(values[i], static_cast<int32_t>(i));
}

template <class T>
DNAModelData::Encoder<T>::~Encoder() = default;

// A value outside the list is not an error; it gets the first code after the known ones. With the
// four reference bases coded 0 to 3, "N" becomes 4.
template <class T>
int32_t DNAModelData::Encoder<T>::encode(const T& value) const
{
    auto it = codes.find(value);
    return it == codes.end() ? static_cast<int32_t>(codes.size()) : it->second;
}

// The template's bodies exist only in this source file, so other files can link only against the
// two types instantiated here.
template class DNAModelData::Encoder<std::string>;
template class DNAModelData::Encoder<bool>;

DNAModelData::AlleleEncoders::AlleleEncoders(const std::vector<std::string>& refCategories,
                                             const std::vector<std::string>& altCategories)
    : ac(kAcCategories), db(kDbCategories), ref(refCategories), alt(altCategories)
{
}

// Reads acText and dbFlag from the record, so they must be set beforehand, while the allele texts
// are passed in. The interaction and repeat-unit codes are not touched; the encoders for them sit
// in the derived types.
void DNAModelData::AlleleEncoders::encode(Record& r, const std::string& refText,
                                          const std::string& altText) const
{
    r.acCode = ac.encode(r.acText);
    r.dbCode = db.encode(r.dbFlag);
    r.refCode = ref.encode(refText);
    r.altCode = alt.encode(altText);
}

// The acMleaf texts must match to the character, including the space after the comma. A
// combination not listed, such as "1_[1.0]", is coded 4.
DNAModelData::SnpEncoders::SnpEncoders()
    : AlleleEncoders({"A", "C", "G", "T"}, snpAltCategories()), refAlt(snpRefAltCategories()),
      acMleaf({"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"})
{
}

// Reference and alternate use the same list, so an allele text has the same code in either column.
DNAModelData::IndelEncoders::IndelEncoders()
    : AlleleEncoders(indelAlleleCategories(), indelAlleleCategories()), ru(indelRuCategories())
{
}

const std::vector<std::string> DNAModelData::defaultFeatures = commonFeatureList();
const std::vector<std::string> DNAModelData::interactionFeatures{"REF_ALT_inter", "AC_MLEAF_inter"};
const std::vector<std::string> DNAModelData::repeatFeatures{"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"};
const std::set<std::string> DNAModelData::categoricalFeatures{
    "AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present"};
// These three are second names for the lists above, not copies.
const std::vector<std::string>& DNAModelData::commonFeatures = DNAModelData::defaultFeatures;
const std::vector<std::string>& DNAModelData::snpExtraFeatures = DNAModelData::interactionFeatures;
const std::vector<std::string>& DNAModelData::indelExtraFeatures = DNAModelData::repeatFeatures;

// The 69 common names followed by the 2 interaction names, 71 in all. The order matters because
// selectColumns keeps it.
std::vector<std::string> DNAModelData::defaultSnpFeatures()
{
    std::vector<std::string> v = defaultFeatures;
    v.insert(v.end(), interactionFeatures.begin(), interactionFeatures.end());
    return v;
}

// The 69 common names followed by the 5 repeat names, 74 in all. The RPA entries and DB_present
// are in neither default list and are used only when a model names them.
std::vector<std::string> DNAModelData::defaultIndelFeatures()
{
    std::vector<std::string> v = defaultFeatures;
    v.insert(v.end(), repeatFeatures.begin(), repeatFeatures.end());
    return v;
}

// An index outside the catalogue gives null, which callers must check before using it as text.
const char* modelFeatureName(int i)
{
    return i >= 0 && i < DNAModelData::kFeatureCount ? kCatalogue[i].name : nullptr;
}

// Builds the list of names and its inverse, from name to index; selectColumns depends on the
// inverse.
DNAModelData::DNAModelData()
{
    featureNames.reserve(kFeatureCount);
    for (int i = 0; i < kFeatureCount; i++) {
        featureNames.push_back(kCatalogue[i].name);
        featureIndex[featureNames.back()] = i;
    }
}

// Delegates to the default constructor first, because init looks the feature names up in the index
// that it fills.
DNAModelData::DNAModelData(uint64_t v, const std::map<std::string, std::string>& params,
                           const std::vector<std::string>& snpFeatures,
                           const std::vector<std::string>& indelFeatures)
    : DNAModelData()
{
    init(v, params, snpFeatures, indelFeatures);
}

DNAModelData::~DNAModelData() = default;

// Sets up the object for one model. An unknown feature name throws from selectColumns after
// version and mirror have been set, so a failed call leaves the object partly changed.
void DNAModelData::init(uint64_t v, const std::map<std::string, std::string>& params,
                        const std::vector<std::string>& snpFeatures,
                        const std::vector<std::string>& indelFeatures)
{
    version = v;
    auto m = params.find("mirror");
    // An explicit parameter wins over the version: "1" gives 1 for any model, and text that does
    // not start with a number gives 0. Without the parameter, versions below kMirrorAllVersion get
    // 0 and the others 2.
    if (m != params.end())
        mirror = static_cast<int32_t>(std::strtol(m->second.c_str(), nullptr, 10));
    else
        mirror = version < kMirrorAllVersion ? 0 : 2;
    snpColumns = selectColumns(snpFeatures);
    indelColumns = selectColumns(indelFeatures);
}

// Resolves names to columns in the order given, which becomes the order of the model's inputs. A
// repeated name gives a repeated column.
std::vector<DNAModelData::Column> DNAModelData::selectColumns(const std::vector<std::string>& names) const
{
    std::vector<Column> columns;
    columns.reserve(names.size());
    for (const std::string& name : names) {
        auto it = featureIndex.find(name);
        // A single unknown name rejects the whole list, since dropping it would shift every later
        // column against what the model was trained on.
        if (it == featureIndex.end())
            throw InvalidArgument(ERRMSG_FORMAT("DNAModel: model file does not match the software version. "
                                                "You may want to use a newer software version."));
        Column c;
        // Taken from the catalogue, whose text lasts as long as the program, rather than from the
        // caller's list.
        c.name = kCatalogue[it->second].name;
        c.index = it->second;
        c.categorical = categoricalFeatures.count(name) ? 1 : 0;
        columns.push_back(c);
    }
    return columns;
}

// Returns the whole catalogue in its own order, not a model's selection; a Column's index finds
// its value in this vector.
std::vector<double> DNAModelData::featureVector(const Record& record) const
{
    std::vector<double> v(kFeatureCount);
    for (int i = 0; i < kFeatureCount; i++)
        v[i] = kCatalogue[i].value(record);
    return v;
}

// Reads one feature without building the full vector. The index is not checked and must lie in [0,
// kFeatureCount), as those set by selectColumns do.
double DNAModelData::featureValue(const Record& record, int32_t index)
{
    return kCatalogue[index].value(record);
}

// Sets just dbPresent; dbFlag and the dbCode encoded from it keep their values.
void DNAModelData::setAll(std::vector<Record>& records, const int32_t& value)
{
    for (Record& r : records)
        r.dbPresent = value;
}

#ifndef VARIANT_ALGO_VMODEL_DNAMODELDATA_H
#define VARIANT_ALGO_VMODEL_DNAMODELDATA_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class VCFHeader;
struct VCFRecord;

// The feature dictionary of the machine-learned variant models: a fixed
// catalogue of 82 numeric features, the encoders of the categorical ones and
// one model's settings (version, mirror mode, the input columns of its SNP
// and INDEL models). Complete after init(); then only read, by any number of
// threads at once.
class DNAModelData {
public:
    // One variant's features. Missing numeric INFO and FORMAT values are -999.
    struct Record {
        int32_t dbPresent = 0; // "DB_present": the call set's header declares INFO DB
        int32_t label = 0;     // training class, set by the trainer
        int32_t type = 0;      // -1 not scored, 0 SNP, 1 indel
        int32_t ploidy = 0;
        uint32_t position = 0; // 0-based
        int32_t altCount = 0;  // chosen ALT alleles, 0 to 2
        int32_t allele1 = 0;   // 1-based ALT index; number of ALTs + 1 when none
        int32_t allele2 = 0;

        double qual = 0;
        double mqRankSum = 0;
        double fs = 0;
        double mq = 0;
        double sor = 0;
        int32_t dp = 0;
        int32_t mq0 = 0;
        double qd = 0;
        double nbq = 0;
        int32_t gq = 0;
        int32_t sampleDP = 0;
        int32_t UDP = 0;
        bool dbFlag = false;
        bool hasNonRef = false;
        double readPosEndDist = 0;
        double entropy = 0;

        std::string acText;
        std::string mleafText;
        std::string refText;
        std::string altText;
        std::string ruText;
        std::string refAltText;  // SNP only
        std::string acMleafText; // SNP only

        int32_t ad0 = 0;
        int32_t adAllele1 = 0;
        int32_t ad2 = 0;
        // PL of 0/0, 0/a, a/a, 0/b, a/b, b/b (a, b the chosen alleles).
        int32_t pl0 = 0;
        int32_t pl1 = 0;
        int32_t pl2 = 0;
        int32_t pl3 = 0;
        int32_t pl4 = 0;
        int32_t pl5 = 0;
        double pl1Ratio = 0;
        double pl2Ratio = 0;
        double pl3Ratio = 0;
        double pl4Ratio = 0;
        double pl5Ratio = 0;
        double plMiddle = 0;

        double plDiffOverDP = 0;
        double dpDiffRatio = 0;
        double ad1Ratio = 0;
        double ad2Ratio = 0;
        double adDiffDP = 0;
        double pl12DiffRatio = 0;
        double pl12DiffDP = 0;
        double pl23DiffDP = 0;
        double pl13DiffDP = 0;
        int32_t ad12Diff = 0;
        double mqByNbq = 0;
        double mqrsByDP = 0;
        double udpRatio = 0;
        double gqByDP = 0;
        double pl34DiffRatio = 0;
        double pl35DiffRatio = 0;
        int32_t pl01Diff = 0;
        int32_t pl02Diff = 0;
        int32_t udpDiff = 0;

        double mqPrevDiffRatio = 0;
        double mqAfterDiffRatio = 0;
        double posDistMean = 0;
        double mqDiffMean = 0;
        double qualPrevDiffRatio = 0;
        double qualAfterDiffRatio = 0;
        int32_t nb20 = 0;
        int32_t nb100 = 0;
        int32_t nb200 = 0;
        int32_t nb1000 = 0;
        // Means over the windows of 100, 200 and 1000 bases.
        double nbQualMean[3] = {};
        double nbMqMean[3] = {};
        double nbNbqMean[3] = {};
        double nbGqMean[3] = {};
        double nbReadPosEndDistMean[3] = {};
        double nbAdDiffDPMean[3] = {};

        int32_t ruLength = 0;
        double ruARatio = 0;
        double ruCRatio = 0;
        double ruGRatio = 0;
        double ruTRatio = 0;
        int32_t rpa0 = 0;
        int32_t rpaAllele1 = 0;
        int32_t rpaAllele2 = 0;
        int32_t rpa1Diff = 0;
        int32_t rpa2Diff = 0;

        int32_t acCode = 0;
        int32_t dbCode = 0;
        int32_t refCode = 0;
        int32_t altCode = 0;
        int32_t acMleafCode = 0;
        int32_t refAltCode = 0;
        int32_t ruCode = 0;

        double gc = 0;
    };

    // One input column of a model. The name points into the catalogue, which
    // lives for the whole run.
    struct Column {
        const char* name = nullptr;
        int32_t index = 0;
        int32_t categorical = 0;
    };
    typedef Column FeatureRef;

    // Maps each category to the position of its first occurrence; anything
    // else encodes as one past the last code.
    template <class T>
    class Encoder {
    public:
        explicit Encoder(const std::vector<T>& categories);
        virtual ~Encoder();
        int32_t encode(const T& value) const;

        std::vector<T> values;
        std::map<T, int32_t> codes;
    };

    // The encoders of both model classes: AC, DB, REF and ALT.
    struct AlleleEncoders {
        AlleleEncoders(const std::vector<std::string>& refCategories,
                       const std::vector<std::string>& altCategories);
        // The AC and DB codes of a record, and the REF and ALT codes of the
        // texts given for them.
        void encode(Record& record, const std::string& refText, const std::string& altText) const;
        Encoder<std::string> ac;
        Encoder<bool> db;
        Encoder<std::string> ref;
        Encoder<std::string> alt;
    };
    struct SnpEncoders : AlleleEncoders {
        SnpEncoders();
        Encoder<std::string> refAlt;
        Encoder<std::string> acMleaf;
    };
    struct IndelEncoders : AlleleEncoders {
        IndelEncoders();
        Encoder<std::string> ru;
    };

    static constexpr int kFeatureCount = 82;
    // The mirror mode of models from this version on, unless they say.
    static constexpr uint64_t kMirrorAllVersion = 20220112;

    // The default lists: the common features (catalogue 0 to 70 without MQ0
    // and GC), then the SNP or the INDEL extras.
    static const std::vector<std::string> defaultFeatures;
    static const std::vector<std::string> interactionFeatures;
    static const std::vector<std::string> repeatFeatures;
    static const std::set<std::string> categoricalFeatures;
    static const std::vector<std::string>& commonFeatures;
    static const std::vector<std::string>& snpExtraFeatures;
    static const std::vector<std::string>& indelExtraFeatures;
    static std::vector<std::string> defaultSnpFeatures();
    static std::vector<std::string> defaultIndelFeatures();

    DNAModelData();
    // Throws InvalidArgument when a feature name is not in the catalogue.
    DNAModelData(uint64_t version, const std::map<std::string, std::string>& params,
                 const std::vector<std::string>& snpFeatures, const std::vector<std::string>& indelFeatures);
    ~DNAModelData();

    // Sets the version, the mirror mode and both column lists; throws as the
    // constructor does, leaving the list being resolved as it was.
    void init(uint64_t version, const std::map<std::string, std::string>& params,
              const std::vector<std::string>& snpFeatures, const std::vector<std::string>& indelFeatures);
    std::vector<Column> selectColumns(const std::vector<std::string>& names) const;
    std::vector<Column> resolveFeatures(const std::vector<std::string>& names) const
    {
        return selectColumns(names);
    }
    // The 82 catalogue values of a record, in catalogue order.
    std::vector<double> featureVector(const Record& record) const;
    // Catalogue value i (0 to 81) of a record: one entry of featureVector.
    static double featureValue(const Record& record, int32_t index);

    // Fills a record (texts empty on entry) from a VCF record and its
    // header's first sample. Throws RuntimeError on a value that is not a
    // number.
    void encodeRecord(const VCFRecord& vcf, const VCFHeader& header, Record& record) const;
    static void setAll(std::vector<Record>& records, const int32_t& value);
    // The features comparing each record with its neighbours; records in
    // position order.
    static void addNeighborFeatures(std::vector<Record>& records);
    // Repeat-unit fractions and the category codes of one record.
    void addContextFeatures(Record& record) const;

    uint64_t version = 0;
    int32_t mirror = 0;
    std::vector<std::string> featureNames;
    std::map<std::string, int32_t> featureIndex;
    std::vector<Column> snpColumns;
    std::vector<Column> indelColumns;
    SnpEncoders snpEncoders;
    IndelEncoders indelEncoders;
    int32_t dbPresent = 0;
};

typedef DNAModelData::Record FeatureRecord;

// Whether the mirror mode lets a record's two chosen ALT alleles swap.
bool mirrorable(const DNAModelData& data, const DNAModelData::Record& record);
// Swaps the two chosen ALT alleles of a record when the mirror mode allows
// it; false (record unchanged) otherwise. Callers re-run the categorical step.
bool mirrorRecord(const DNAModelData& data, DNAModelData::Record& record);

// The catalogue's name of feature i (0 to 81).
const char* modelFeatureName(int i);

#endif

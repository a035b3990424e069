// Pelorix after the walk: the SV stages and the merge of their records
// into the output.
#include "algo/onco/Pelorix.h"

#include <map>
#include <vector>

#include "algo/AlgoContext.h"
#include "algo/onco/sv/SvOutputMerge.h"
#include "algo/onco/sv/SvStep.h"
#include "base/tempfile.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"

// Fills one SvStepParams from the members and the two arguments, then runs the detection on it.
// svVcfPath is first chosen here, so this call must come before mergeSvRecords, which hands that
// path on. With SV calling disabled it returns early and leaves svVcfPath as it was.
void Pelorix::runSvStep(int tumorIndex, const VAdi::OncoSVAlgoParam& finalParams)
{
    if (svDisabled)
        return;
    SvStepParams p;
    p.algoName = name_;
    p.pool = ctx_->pool;
    p.dataPath = svDataPath;
    p.matePath = svMatePath;
    svVcfPath = tempfile(ctx_->tmpdir, outputPath + "_sv.vcf.gz", 7);
    p.outputPath = svVcfPath;
    p.param = svParam;
    p.normalSample = svNames[0];
    p.tumorSample = svNames[1];
    // A null command must not reach the std::string constructor, so mapCommand then keeps its
    // default.
    if (sv_map_cmd)
        p.mapCommand = std::string(sv_map_cmd);
    // Built from svVcfPath, so it has to follow that assignment.
    p.mapTempBase = tempfile(ctx_->tmpdir, svVcfPath + "_map_tmp", 0);
    if (output_sv_pileup)
        p.coverageStems = {"sv_normal_pileup", "sv_tumor_pileup"};
    // Without a reference, both referencePath and the contig list stay at their defaults.
    if (FAHandle* ref = ctx_->reference) {
        p.referencePath = ref->path();
        std::vector<Contig> contigs;
        std::map<std::string, int> names;
        ref->getContigs(contigs, names);
        for (const Contig& c : contigs)
            p.contigs.push_back({c.name, 0, static_cast<int32_t>(c.length)});
    }
    p.debug = sv_debug;
    p.reference = ctx_->reference;
    p.readCache = ctx_->reads;
    p.tumorSampleId = tumorIndex;
    p.firstStageParam = finalParams;
    p.tempDir = ctx_->tmpdir;
    RunSVDetection(p);
}

// Packs the paths and flags for the free function of the same name. The leading :: on the call is
// needed, because plain lookup would stop at this member, which takes no argument.
void Pelorix::mergeSvRecords()
{
    if (svDisabled)
        return;
    SvMergeJob job;
    job.algoName = name_;
    job.outputPath = outputPath;
    job.snvVcfPath = snvVcfPath;
    job.svVcfPath = svVcfPath;
    job.svDataPath = svDataPath;
    job.svMatePath = svMatePath;
    job.maskExtension = sv_mask_ext;
    job.keepTemporaries = keep_tmp_output;
    // The three flags test the configured names, not the paths above, which may be set either way.
    job.snvNamed = !novoSetup.vcfOutput.empty();
    job.dataNamed = !svNames[3].empty();
    job.mateNamed = !svNames[4].empty();
    job.reference = ctx_->reference;
    ::mergeSvRecords(job);
}

#ifndef VARIANT_BASE_ENV_KNOBS_H
#define VARIANT_BASE_ENV_KNOBS_H

// Every environment variable the program defines for itself: run settings,
// tuning and diagnostic output. Code reads them only through envKnob, so
// this list is the whole set. Variables whose names other tools define
// (HOME, the proxies, the cloud credentials) are read where their
// conventions are followed.
//
// X(identifier, variable name): what the variable does.
#define VARIANT_ENV_KNOBS(X)                                                                      \
    X(TmpDir, "QUORVANE_TMPDIR")              /* default directory of temporary files */          \
    X(JobTag, "QUORVANE_JOB_TAG")             /* job tag echoed into the run log */               \
    X(ModelCert, "QUORVANE_MODEL_CERT")       /* model-file certificate instead of the shipped */ \
    X(ModelKey, "QUORVANE_MODEL_KEY")         /* model-file key instead of the shipped one */     \
    X(CaFile, "VARIANT_CA_FILE")              /* CA bundle of the TLS client */                   \
    X(AwsMetadataHost, "VARIANT_AWS_METADATA_HOST")     /* S3 instance-metadata address */        \
    X(S3EndpointSuffix, "VARIANT_S3_ENDPOINT_SUFFIX")   /* domain of the S3 store */              \
    X(S3EndpointAddress, "VARIANT_S3_ENDPOINT_ADDRESS") /* address S3 requests connect to */      \
    X(OssMetadataHost, "VARIANT_OSS_METADATA_HOST")     /* OSS instance-metadata address */       \
    X(OssEndpointSuffix, "VARIANT_OSS_ENDPOINT_SUFFIX") /* domain of the OSS store */             \
    X(OssEndpointAddress, "VARIANT_OSS_ENDPOINT_ADDRESS") /* address OSS requests connect to */   \
    X(MinFillSize, "MIN_FILL_SIZE")           /* read cache: least bases loaded ahead */          \
    X(MinSkipDist, "MIN_SKIP_DIST")           /* read cache: gap that asks the index */           \
    X(VcfCacheBlockSize, "VCFCACHE_BLOCKSIZE") /* VCF cache block bytes */                        \
    X(VcfCacheMinSkip, "VCFCACHE_MINSKIP")    /* VCF cache: gap that asks the index */            \
    X(VcfCacheDumpStat, "VCFCACHE_DUMPSTAT")  /* VCF cache statistics at exit */                  \
    X(MaxVcfRecordSize, "MAX_VCF_RECORD_SIZE") /* longest VCF line the cache takes */             \
    X(VcfMaxLen, "VCF_MAX_LEN")               /* longest VCF line of the sorter */                \
    X(VcfIndexType, "VCF_INDEX_TYPE")         /* kind of .idx index written */                    \
    X(VcfMergeOneFilePerWorker, "vcf_merge_one_file_per_worker") /* sorter's merge files */       \
    X(VcfMergeSkipWrite, "VcfMergeSkipWrite") /* merge without writing, for timing */             \
    X(Crc32Impl, "crc32_impl")                /* CRC-32 implementation */                         \
    X(SwImpl, "swimpl")                       /* Smith-Waterman engine */                         \
    X(SwCap, "swcap")                         /* Smith-Waterman alignments captured */            \
    X(SwDbg, "swdbg")                         /* Smith-Waterman debug output */                   \
    X(Stitch, "stitch")                       /* Smith-Waterman stitching debug output */         \
    X(Phmm, "phmm")                           /* pair-HMM engine */                               \
    X(DbgAmpliconSw, "dbg_amplicon_sw")       /* primer-trimming alignment dumps */               \
    X(DebugLoci, "dbgloc")                    /* loci the algos dump in detail */                 \
    X(DebugLevel, "dbglevel")                 /* debug bits of the realigner */                   \
    X(SynDebugMode, "syndbgmode")             /* syn mode of the combined somatic caller */       \
    X(QualCalPrintMaxError, "QualCal_print_max_error") /* QualCal's largest errors */             \
    X(MatchErrorFormatTop, "match_error_format_top") /* matches --query_error_format shows */     \
    X(BgzfDumpStat, "BGZF_DUMPSTAT")          /* BGZF statistics at close */                      \
    X(BamCacheDumpStat, "BAMCACHE_DUMPSTAT")  /* read-layer statistics */                         \
    X(BamIndexPrint, "bam_index_print")       /* print loaded BAM indexes */                      \
    X(BamIndexDump, "bam_index_dump")         /* print every index addition */                    \
    X(BamIndexCmpPrintAll, "bam_index_cmp_print_all") /* print every index difference */          \
    X(CramIndexPrint, "cram_index_print")     /* print loaded CRAM indexes */                     \
    X(CramIndexOutputFormat, "CRAM_INDEX_OUTPUT_FORMAT") /* CRAM index files written */       \
    X(CramIndexCraiFirst, "cram_index_crai_first") /* CRAM inputs: .crai before .bai */           \
    X(CramBaiQueryMerge, "cram_bai_query_merge") /* CRAM .bai queries read on to the end */       \
    X(CramDumpStat, "cram_dumpstat")          /* CRAM reader and reference-cache statistics */    \
    X(CramRefPreload, "cram_ref_preload")     /* CRAM reference cache reads every contig whole */ \
    X(CramRefCacheSize, "cram_ref_cache_size") /* CRAM reference windows kept */                  \
    X(CramRefCacheLenMin, "cram_ref_cache_len_min") /* least bases of a reference window */       \
    X(CramRefCacheTotalLenMax, "cram_ref_cache_total_len_max") /* window bases kept unused */     \
    X(DisableBamMaxBin, "disable_bam_max_bin") /* write BAI indexes without metadata bins */      \
    X(PrintReadFlagMask, "PRINT_READ_FLAG_MASK") /* print the read-flag masks of the filters */

enum class EnvKnob {
#define VARIANT_ENV_KNOB_ID(id, name) id,
    VARIANT_ENV_KNOBS(VARIANT_ENV_KNOB_ID)
#undef VARIANT_ENV_KNOB_ID
};

// The variable's name.
const char* envKnobName(EnvKnob knob);
// Its value, or null when it is not set.
const char* envKnob(EnvKnob knob);
// Its value read as a decimal integer (as atoi reads it), or fallback when
// it is not set.
int envKnobInt(EnvKnob knob, int fallback);

#endif

// One mapped record rebuilt from hand-made read features over a known
// reference: bases, CIGAR, alignment end, MD and NM.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam_record.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"

namespace {

// A slice whose data series each sit in an external block of their own id,
// over a 1000-base reference "ACGTACGT..." held as the slice's window.
class SeqRig {
public:
    SeqRig()
    {
        for (int p = 0; p < 1000; ++p)
            ref += "ACGT"[p % 4];
        refs.entries = std::make_shared<const std::vector<cram_ref_entry>>(std::vector<cram_ref_entry>{{"r", 1000}});
        fd.refs = &refs;
        fd.version = 0x300;
        cram_init_tables(&fd);
        c.comp_hdr = cram_new_compression_header();
    }
    ~SeqRig()
    {
        fd.refs = nullptr;
        release();
        cram_free_compression_header(c.comp_hdr);
    }
    // What the last run made: a run may follow another on the same rig.
    void release()
    {
        if (s) {
            s->ref = nullptr;
            cram_free_slice(s, false);
            s = nullptr;
        }
        cram_free_block(core);
        core = nullptr;
        for (auto& [id, bytes] : data) {
            cram_codec_free(c.comp_hdr->codecs[id]);
            c.comp_hdr->codecs[id] = nullptr;
        }
    }
    void ints(int id, std::vector<int> v)
    {
        for (int x : v) {
            char b[5];
            data[id].append(b, itf8_put(b, x));
        }
    }
    void bytes(int id, const std::string& b) { data[id] += b; }

    // Decodes one record of len bases at start with record flags cf: the
    // result, the record and its bases, qualities, CIGAR and aux text.
    int run(int start, int len, int cf = 1 << 0, unsigned stored = 0)
    {
        release();
        s = cram_new_slice(MAPPED_SLICE, 1);
        s->hdr->num_blocks = static_cast<int>(data.size()) + 1;
        s->block = static_cast<cram_block**>(std::calloc(data.size() + 1, sizeof(cram_block*)));
        s->block_by_id = static_cast<cram_block**>(std::calloc(1024, sizeof(cram_block*)));
        core = cram_new_block(CORE, 0);
        s->block[0] = cram_new_block(CORE, 0);
        int k = 1;
        for (auto& [id, bytes] : data) {
            cram_block* b = cram_new_block(EXTERNAL, id);
            cram_block_append(b, bytes.data(), bytes.size());
            s->block[k++] = b;
            s->block_by_id[id] = b;
            // Byte arrays end at a tab; the others are plain external series.
            char p[6] = {'\t'};
            const bool byteSeries = id == DS_FC || id == DS_BS || id == DS_BA || id == DS_QS;
            if (id == DS_SC || id == DS_IN) {
                const int n = 1 + itf8_put(p + 1, id);
                c.comp_hdr->codecs[id] = cram_decoder_init(E_BYTE_ARRAY_STOP, p, n, E_BYTE_ARRAY, 0x300);
            } else {
                const int n = itf8_put(p, id);
                c.comp_hdr->codecs[id] = cram_decoder_init(E_EXTERNAL, p, n, byteSeries ? E_BYTE : E_INT, 0x300);
            }
        }
        s->ref = ref.data();
        s->ref_start = 1;
        s->ref_end = 1000;
        cr = {};
        cr.ref_id = 0;
        cr.len = len;
        cr.align_start = start;
        cr.record_flags = cf;
        seq.assign(len, '=');
        qual.assign(len, 0);
        int r = cram_decode_seq(&fd, &c, s, core, &cr, nullptr, cf, stored, seq.data(), qual.data());
        cigar.clear();
        for (int i = 0; i < s->ncigar; ++i)
            cigar += std::to_string(bam_cigar_oplen(s->cigar[i])) + bam_cigar_opchr(bam_cigar_op(s->cigar[i]));
        const cram_block* aux = s->work[AUX_BLK];
        auxText.assign(reinterpret_cast<const char*>(aux->data), aux->byte);
        return r;
    }
    std::string refAt(int pos, int n) const { return ref.substr(pos - 1, n); }

    cram_file fd;
    cram_refs refs;
    cram_container c;
    cram_slice* s = nullptr;
    cram_block* core = nullptr;
    std::string ref;
    std::map<int, std::string> data;
    cram_record cr{};
    std::string seq, qual, cigar, auxText;
};

// MD and NM as the aux block holds them.
std::string mdnm(const std::string& md, int nm)
{
    std::string s = "MDZ" + md + std::string(1, '\0') + "NMI";
    s += static_cast<char>(nm);
    s += std::string(3, '\0');
    return s;
}

TEST(CramDecodeSeq, FeaturesBuildBasesCigarMdAndNm)
{
    const struct {
        const char* what;
        int start, len;
        std::vector<int> fn, fp, dl, rs, bsLen;
        std::string fc, bs, sc;
        std::string cigar;
        int end;
        std::string md;
        int nm;
        std::string seq;  // "" : the reference from start
        std::string ba = "";  // bases of 'B' and 'i' features
        std::map<int, char> refEdits = {};  // reference bases changed first
    } cases[] = {
        {"no features", 100, 10, {0}, {}, {}, {}, {}, "", "", "", "10M", 109, "10", 0, ""},
        // From 100 the reference reads TACGTACGTA; base 102 is C, and code 0
        // of row C is A.
        {"substitution", 100, 10, {1}, {3}, {}, {}, {}, "X", std::string(1, '\0'), "", "10M", 109, "2C7", 1,
         "TAAGTACGTA"},
        {"deletion", 100, 10, {1}, {5}, {2}, {}, {}, "D", "", "", "4M2D6M", 111, "4^TA6", 2,
         "TACG" "CGTACG"},
        {"reference skip", 100, 10, {1}, {6}, {}, {100}, {}, "N", "", "", "5M100N5M", 209, "10", 0,
         "TACGT" "ACGTA"},
        {"soft clip", 100, 10, {1}, {1}, {}, {}, {}, "S", "", "GGG\t", "3S7M", 106, "7", 0, "GGG" "TACGTAC"},
        // 995..1000 exist; four more bases run off the reference and, as
        // samtools decodes them, have no part in MD.
        {"past the end", 995, 10, {0}, {}, {}, {}, {}, "", "", "", "10M", 1004, "6", 0,
         "GTACGT" "NNNN"},
        // MD compares each aligned base with the reference, whatever feature
        // made it; a reference N matches nothing.
        {"explicit base unlike the reference", 100, 10, {1}, {3}, {}, {}, {}, "B", "", "", "10M", 109, "2C7",
         1, "TARGTACGTA", "R"},
        {"explicit base equal to the reference", 100, 10, {1}, {3}, {}, {}, {}, "B", "", "", "10M", 109, "10",
         0, "", "C"},
        {"reference N under a run of matches", 100, 10, {0}, {}, {}, {}, {}, "", "", "", "10M", 109, "3N6", 1,
         "TACNTACGTA", "", {{103, 'N'}}},
        {"reference Ns side by side and at the end", 100, 10, {0}, {}, {}, {}, {}, "", "", "", "10M", 109,
         "3N0N4N0", 3, "TACNNACGTN", "", {{103, 'N'}, {104, 'N'}, {109, 'N'}}},
        {"substitution over a reference N", 100, 10, {1}, {4}, {}, {}, {}, "X", std::string(1, '\0'), "", "10M",
         109, "3N6", 1, "TACATACGTA", "", {{103, 'N'}}},
        {"deletions side by side stay apart", 100, 10, {2}, {5, 0}, {1, 1}, {}, {}, "DD", "", "", "4M2D6M", 111,
         "4^T0^A6", 2, "TACG" "CGTACG"},
        // An operation of none leaves the CIGAR alone; MD still shows the
        // deletion, as samtools decodes it.
        {"deletion of none", 100, 10, {1}, {5}, {0}, {}, {}, "D", "", "", "10M", 109, "4^6", 0, ""},
        {"inserted base", 100, 10, {1}, {5}, {}, {}, {}, "i", "", "", "4M1I5M", 108, "9", 1, "TACG" "G" "TACGT",
         "G"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        SeqRig rig;
        for (auto [pos, base] : t.refEdits)
            rig.ref[pos - 1] = base;
        rig.ints(DS_FN, t.fn);
        rig.ints(DS_FP, t.fp);
        rig.ints(DS_DL, t.dl);
        rig.ints(DS_RS, t.rs);
        rig.ints(DS_MQ, {37});
        rig.bytes(DS_FC, t.fc);
        rig.bytes(DS_BS, t.bs);
        rig.bytes(DS_SC, t.sc);
        rig.bytes(DS_BA, t.ba);
        // A 'B' feature reads its quality before the whole read's.
        const auto explicitBases = std::count(t.fc.begin(), t.fc.end(), 'B');
        rig.bytes(DS_QS, std::string(t.len + explicitBases, '\x1e'));
        rig.fd.decode_md = 1;
        ASSERT_EQ(rig.run(t.start, t.len), 0);
        EXPECT_EQ(rig.cigar, t.cigar);
        EXPECT_EQ(rig.cr.align_end, t.end);
        EXPECT_EQ(rig.cr.mapq, 37);
        EXPECT_EQ(rig.seq, t.seq.empty() ? rig.refAt(t.start, t.len) : t.seq);
        EXPECT_EQ(rig.auxText, mdnm(t.md, t.nm));
        EXPECT_EQ(rig.cr.aux_size, static_cast<int>(rig.auxText.size()));
    }
}

TEST(CramDecodeSeq, TagsTheRecordStoresAreNotMadeAgain)
{
    const struct {
        unsigned stored;
        std::string aux;
    } cases[] = {
        {0, mdnm("2C7", 1)},
        {CRAM_STORED_MD, std::string("NMI\x01\0\0\0", 7)},
        {CRAM_STORED_NM, std::string("MDZ2C7\0", 7)},
        {CRAM_STORED_MD | CRAM_STORED_NM, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.stored);
        SeqRig rig;
        rig.ints(DS_FN, {1});
        rig.ints(DS_FP, {3});
        rig.bytes(DS_FC, "X");
        rig.bytes(DS_BS, std::string(1, '\0'));
        rig.ints(DS_MQ, {5});
        rig.bytes(DS_QS, std::string(10, 'x'));
        rig.fd.decode_md = 1;
        ASSERT_EQ(rig.run(100, 10, 1, t.stored), 0);
        EXPECT_EQ(rig.auxText, t.aux);
        EXPECT_EQ(rig.cr.aux_size, static_cast<int>(t.aux.size()));
        EXPECT_EQ(rig.seq, "TAAGTACGTA");
    }
}

TEST(CramDecodeSeq, WithoutMdOptionOrBasesNoTagsAreMade)
{
    for (int cf : {1, 1 | 8}) {
        SeqRig rig;
        rig.ints(DS_FN, {0});
        rig.ints(DS_MQ, {5});
        rig.bytes(DS_QS, std::string(10, 'x'));
        rig.fd.decode_md = cf == 1 ? 0 : 1;
        ASSERT_EQ(rig.run(100, 10, cf), 0);
        EXPECT_EQ(rig.auxText, "");
        EXPECT_EQ(rig.cr.aux_size, 0);
        EXPECT_EQ(rig.cr.len, cf & 8 ? 0 : 10);
    }
}

TEST(CramDecodeSeq, AMappedReadStoredWithoutBasesKeepsItsCigar)
{
    // Length 0 (htsjdk's way): the features run past it and write nothing.
    SeqRig rig;
    rig.ints(DS_FN, {3});
    rig.ints(DS_FP, {1, 8, 0});
    rig.ints(DS_DL, {2});
    rig.bytes(DS_FC, "SDS");
    rig.bytes(DS_SC, "NNN\tGG\t");
    rig.ints(DS_MQ, {3});
    rig.fd.decode_md = 1;
    ASSERT_EQ(rig.run(100, 0, 8), 0);
    EXPECT_EQ(rig.cigar, "3S5M2D2S");
    EXPECT_EQ(rig.cr.align_end, 106);
    EXPECT_EQ(rig.cr.len, 0);
    EXPECT_EQ(rig.auxText, "");

    // CRAM 2.1 has no flag for it: such a record gets MD and NM, as
    // samtools decodes it.
    SeqRig v21;
    v21.ints(DS_FN, {1});
    v21.ints(DS_FP, {1});
    v21.ints(DS_HC, {10});
    v21.bytes(DS_FC, "H");
    v21.bytes(DS_QS, "");
    v21.ints(DS_MQ, {3});
    v21.fd.decode_md = 1;
    ASSERT_EQ(v21.run(100, 0, 1), 0);
    EXPECT_EQ(v21.cigar, "10H");
    EXPECT_EQ(v21.auxText, mdnm("0", 0));
}

TEST(CramDecodeSeq, QualitiesAreMissingWithoutWholeReadQualities)
{
    SeqRig rig;
    rig.ints(DS_FN, {1});
    rig.ints(DS_FP, {4});
    rig.bytes(DS_FC, "Q");
    rig.bytes(DS_QS, "\x05");
    rig.ints(DS_MQ, {0});
    ASSERT_EQ(rig.run(100, 6, 0), 0);
    EXPECT_EQ(rig.qual, std::string("\xff\xff\xff\x05\xff\xff"));
}

TEST(CramDecodeSeq, MalformedRecordsFail)
{
    const struct {
        const char* what;
        std::vector<int> fn, fp;
        std::string fc, bs;
    } cases[] = {
        {"feature past the read", {1}, {12}, "X", std::string(1, '\0')},
        {"position before the read", {1}, {0}, "X", std::string(1, '\0')},
        {"substitution code out of range", {1}, {2}, "X", "\x07"},
        {"unknown feature code", {1}, {2}, "?", ""},
        {"features run out", {3}, {2}, "X", std::string(1, '\0')},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        SeqRig rig;
        rig.ints(DS_FN, t.fn);
        rig.ints(DS_FP, t.fp);
        rig.bytes(DS_FC, t.fc);
        rig.bytes(DS_BS, t.bs);
        rig.ints(DS_MQ, {1});
        EXPECT_EQ(rig.run(100, 10), -1);
        EXPECT_NE(rig.fd.err & CRAM_ERR_IO, 0);
    }
}

}  // namespace

// A container's compression header and a slice header as a reader meets
// them, then every data-series and tag codec the header made run over a
// slice whose core and external blocks hold the rest of the input. The first
// byte picks the version (bits 0-1: 1.0, 2.1, 3.0) and how the input is cut.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"

namespace {

cram_block* block_of(const uint8_t* p, size_t n, int type, int id)
{
    cram_block* b = cram_new_block(type, id);
    if (b && n)
        cram_block_append(b, p, n);
    if (b)
        b->byte = 0, b->bit = 7, b->idx = 0;
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const int versions[4] = {0x100, 0x201, 0x300, 0x300};
    cram_file fd;
    fd.version = versions[data[0] & 3];
    size_t cut = 1 + (size - 1) * ((data[0] >> 2) + 1) / 64;
    const uint8_t* p = data + 1;
    size_t n = cut - 1;

    cram_block* sh = block_of(p, n, (data[0] & 0x80) ? UNMAPPED_SLICE : MAPPED_SLICE, 0);
    cram_slice_header* h = cram_decode_slice_header(&fd, sh);
    if (h)
        std::free(h->block_content_ids);
    delete h;
    cram_free_block(sh);

    cram_block* chb = block_of(p, n, COMPRESSION_HEADER, 0);
    cram_compression_header* ch = cram_decode_compression_header(&fd, chb);
    cram_free_block(chb);
    if (!ch)
        return 0;

    // Every external block holds the tail; the core block too.
    cram_slice* s = cram_new_slice(MAPPED_SLICE, 0);
    cram_block* core = block_of(data + cut, size - cut, CORE, 0);
    s->block_by_id = static_cast<cram_block**>(std::calloc(1024, sizeof(cram_block*)));
    cram_block* ext = block_of(data + cut, size - cut, EXTERNAL, 0);
    for (int i = 0; i < 1024; ++i)
        s->block_by_id[i] = ext;
    std::vector<cram_codec*> codecs(std::begin(ch->codecs), std::end(ch->codecs));
    for (cram_encoding_entry* e : ch->tag_encoding_map)
        for (; e; e = e->next)
            codecs.push_back(e->codec);
    for (cram_codec* c : codecs) {
        if (!c || !c->decode)
            continue;
        for (int k = 0; k < 4; ++k) {
            int32_t ints[16];
            char bytes[16];
            cram_block* dst = cram_new_block(EXTERNAL, 0);
            int count = 16;
            char* out = c->kind == E_BYTE_ARRAY_BLOCK ? reinterpret_cast<char*>(dst)
                        : c->kind == E_INT || c->kind == E_LONG ? reinterpret_cast<char*>(ints)
                                                                 : bytes;
            c->decode(s, c, core, out, &count);
            cram_free_block(dst);
        }
    }
    std::free(s->block_by_id);
    s->block_by_id = nullptr;
    cram_free_block(ext);
    cram_free_block(core);
    cram_free_slice(s, false);
    cram_free_compression_header(ch);
    return 0;
}

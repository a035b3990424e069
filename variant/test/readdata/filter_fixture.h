/*
 * Makes the named filters, opens one BAM and passes its records through them, all in the
 * constructor of FilteredBam; a test then looks at total, reads and names(). The filters come
 * first because each is asked how much room it needs before a read is allocated. A filter that
 * cannot be made stops the setup with a test failure and leaves reads empty.
 */
#ifndef VARIANT_TEST_READDATA_FILTER_FIXTURE_H
#define VARIANT_TEST_READDATA_FILTER_FIXTURE_H

// Runs the reads of one BAM through a chain of read filters made by name, in
// the order and with the replacement rules of the read source.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bamfixture.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/bam_record.h"
#include "readdata/Read.h"

namespace filterfix {

// "Name" or "Name,params", as --read_filter takes it.
inline std::unique_ptr<ReadFilter> makeFilter(const std::string& option)
{
    const size_t comma = option.find(',');
    const std::string name = option.substr(0, comma);
    ReadFilterBuilder* b = findReadFilterBuilder(name);
    EXPECT_NE(b, nullptr) << name;
    if (!b)
        return nullptr;
    // A bare name passes null parameters, while "Name," passes an empty string. The text is a
    // named local so that its pointer stays valid during the create call.
    const std::string text = comma == std::string::npos ? "" : option.substr(comma + 1);
    return std::unique_ptr<ReadFilter>(
        b->create(name.c_str(), comma == std::string::npos ? nullptr : text.c_str()));
}

// Members are destroyed from last to first, so the reads go before the filters, and the header
// that supplied their read groups outlives both.
struct FilteredBam {
    Inputs inputs;
    std::unique_ptr<BamHeader> header;
    std::vector<std::unique_ptr<ReadFilter>> filters;
    std::vector<std::unique_ptr<Read>> reads; // those that passed
    int total = 0;

    FilteredBam(const std::string& bam, const std::vector<std::string>& options,
                FAHandle* reference = nullptr)
    {
        inputs.add(bam);
        header = std::make_unique<BamHeader>(inputs.handles, nullptr);
        for (const std::string& s : options) {
            filters.push_back(makeFilter(s));
            if (!filters.back()) {
                ADD_FAILURE() << "filter " << s << " not made";
                return;
            }
            EXPECT_TRUE(filters.back()->init(header.get(), reference, nullptr)) << s;
        }
        bam1_t* rec = nullptr;
        while (inputs.handles[0]->readRecord(rec) > 0) {
            ++total;
            const ReadGroup* rg = header->getReadGroup(rec, 0);
            int extra = 0;
            for (auto& f : filters)
                extra += f->extraSpace(rg, rec);
            Read* r = new BAMRead(rec, rg, extra, 0);
            for (auto& f : filters) {
                Read* r2 = f->apply(r);
                // A filter keeps the read, replaces it, or drops it by returning null. A
                // replacement takes over input before the old read is freed, and later filters see
                // only the replacement.
                if (r2 != r) {
                    if (r2)
                        r2->input = r->input;
                    delete r;
                }
                r = r2;
                if (!r)
                    break;
            }
            if (r)
                reads.emplace_back(r);
        }
        bam1_destroy(rec);
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        for (const auto& r : reads)
            v.push_back(r->name);
        return v;
    }
};

} // namespace filterfix

#endif

#ifndef VARIANT_ALGO_SV_SVFILEOUTPUT_H
#define VARIANT_ALGO_SV_SVFILEOUTPUT_H

#include <cstdio>
#include <memory>
#include <string>

#include "algo/vcall/hifihp/TextOutput.h"
#include "base/Exception.h"

// A stage file of the long-read SV caller, written under a temporary name
// and put in place with the run's other outputs. A file that cannot be made
// stops the run with "<algo>: can't open <what> <path>".
class SvFileOutput {
public:
    SvFileOutput(const std::string& path, const std::string& owner, const char* what) : owner_(owner)
    {
        try {
            out_ = std::make_unique<TextOutput>(path, owner, what);
        } catch (const RuntimeError& e) {
            throw InvalidArgument(owner + ": can't open " + what + " " + path + " (" + e.what() + ")");
        }
    }
    FILE* file() const { return out_->file(); }
    void commit() { out_->commit(owner_); }

private:
    std::string owner_;
    std::unique_ptr<TextOutput> out_;
};

#endif

/*
 * Formats one graph sequence as text; bases must cover [start, stop), and stop must not lie below
 * start.
 */
#include "algo/assembler/GraphSequence.h"

std::string GraphSequence::toString() const
{
    std::string s = name;
    s += ':' + std::to_string(start) + '-' + std::to_string(stop) + ':' + std::to_string(count) + ':';
    s.append(bases + start, static_cast<size_t>(stop - start));
    s += isRef ? ":r" : ":-";
    return s;
}

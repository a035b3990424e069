#ifndef VARIANT_ALGO_PRIMER_TRIMPRIMERANDFIXMATE_H
#define VARIANT_ALGO_PRIMER_TRIMPRIMERANDFIXMATE_H

#include <cstdint>
#include <memory>

class FAHandle;
class TrimPrimerRawReadTransform;
struct bam1_t;

// Primer trimming of whole templates of packed records: every record is
// trimmed, then the mates' fields are made to agree again. One object per
// thread (clone); the first one reports with finish once the others are gone.
class TrimPrimerAndFixmate {
public:
    // Parses text and loads the table; throws RuntimeError on failure.
    TrimPrimerAndFixmate(FAHandle* reference, const char* text);
    ~TrimPrimerAndFixmate();
    TrimPrimerAndFixmate(const TrimPrimerAndFixmate&) = delete;
    TrimPrimerAndFixmate& operator=(const TrimPrimerAndFixmate&) = delete;

    TrimPrimerAndFixmate* clone(int threadIndex) const;
    // Trims records[0, n) of one template; dropped[i] becomes 1 for a record
    // the parameters drop (it stays in the array and still counts for the
    // mates of the others), else 0. Returns the number kept.
    int apply(bam1_t** records, int n, uint8_t* dropped);
    // The statistics report; see TrimPrimer::finish.
    void finish();

    TrimPrimerRawReadTransform& transform() { return *transform_; }

private:
    explicit TrimPrimerAndFixmate(TrimPrimerRawReadTransform* transform);

    std::unique_ptr<TrimPrimerRawReadTransform> transform_;
};

#endif

// The re-write from events against the tree re-writer in the listing
// build, whose writer prints every element through the public calls.
#include "rewrite_paths.h"

namespace {

TEST(ListingRewriteEvents, AgreesWithTheTreeOnEdgeShapesAndTheirDamage) {
    for (const auto &[name, document] : rewrite_edge_shapes()) {
        // Millions of elements without payload (their damage reaches the
        // cap), a line each, and a thousand levels each indented on every
        // line: left to the encoding build's test, the walk being the same.
        if (name == "empties_cap_over_the_read" || name == "too_many_empties" || name == "deep_to_the_cap" ||
            name == "past_the_cap")
            continue;
        expect_paths_agree_on_damage(document, name);
    }
}

TEST(ListingRewriteEvents, AgreesWithTheTreeOnSampleDocuments) {
    for (const auto &[name, document] : rewrite_sample_documents()) expect_paths_agree_on_damage(document, name);
}

} // namespace

// sizeprobe and encodecheck as processes: what they print and their exit
// statuses.
#include "program_runner.h"

#include <gtest/gtest.h>

namespace {

// ------------------------------------------------------------------ sizeprobe

TEST(Sizeprobe, PrintsTheRecordSize) {
    Outcome r = run("sizeprobe", {});
    // The whole output is compared, newline included, so a change to the record's size has to be
    // matched here.
    EXPECT_EQ(r.out, "48\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------- encodecheck

TEST(Encodecheck, PrintsSixteenPassedVerdicts) {
    // Order matters: the names are joined into one string and compared with the output as a whole.
    const char *cases[] = {"mixed_dynamic_array", "mixed_static_array", "typed_static_array",
                           "buffer_typed_static_array", "mixed_dynamic_object", "mixed_static_object",
                           "typed_static_object", "integer_types"};
    std::string expected;
    // Each name yields two lines, so eight names make the sixteen verdicts; the last pair is
    // "integer_types :PASSED" and "integer_types_readwrite :PASSED".
    for (const char *name : cases) expected += std::string(name) + " :PASSED\n" + name + "_readwrite :PASSED\n";
    // The arguments are there to show that they change neither the output nor the status.
    Outcome r = run("encodecheck", {"ignored", "arguments"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace

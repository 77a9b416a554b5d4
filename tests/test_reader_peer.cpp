// Documents written by a peer, python3-ubjson, decode to the values it was
// given. The encodings are made at test time by the installed peer.
#include "reader_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// A text of the tree, whole.
std::string hex_lower(const char *text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are viewed as unsigned because they index the table: as a signed char, 0xC3
    // shifted right by 4 would be negative, where here it gives 12 and so the digit c.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0, length = moxr_text_length(text); i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Takes the digits two at a time, so "5b5d" becomes "[]". A last digit without a partner is
// ignored, and std::stoi throws on a pair that does not start as a number.
std::string unhex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += (char)std::stoi(text.substr(i, 2), nullptr, 16);
    return out;
}

// The same canonical text the peer script prints: integers whatever their
// width, texts (strings and characters alike) as hex of their bytes.
std::string canon(const moxr_dynamic_t &value) {
    switch (value.type) {
    case MOX_NULL: return "null";
    case MOX_BOOL_TRUE: return "true";
    case MOX_BOOL_FALSE: return "false";
    case MOX_INT8:
    case MOX_UINT8:
    case MOX_INT16:
    case MOX_INT32:
    case MOX_INT64: return std::to_string(value.int_value);
    case MOX_FLOAT32:
    case MOX_FLOAT64: {
        char buffer[40];
        // Seventeen significant digits tell any two doubles apart, so equal text means equal
        // value. Both float widths print from the same double field.
        std::snprintf(buffer, sizeof buffer, "%.17g", value.float_value);
        return buffer;
    }
    case MOX_CHAR:
    case MOX_STRING: return "S" + hex_lower(value.text);
    case MOX_HIGH_PRECISION: return "H" + hex_lower(value.text);
    case MOX_ARRAY: {
        std::string out = "[";
        for (size_t i = 0; i < moxr_size(&value); ++i) out += (i ? "," : "") + canon(moxr_array_at(&value, i));
        return out + "]";
    }
    case MOX_OBJECT: {
        std::string out = "{";
        for (size_t i = 0; i < moxr_size(&value); ++i) {
            const char *key = nullptr;
            moxr_dynamic_t member;
            // The member is written in index order, key first, so the comparison also checks the
            // order of members and not only their content.
            moxr_object_member_at(&value, i, &key, &member);
            out += (i ? "," : "") + hex_lower(key) + ":" + canon(member);
        }
        return out + "}";
    }
    // A type without a case of its own becomes a visible text, so the comparison fails with the
    // type's number in the message.
    default: return "?" + std::to_string(value.type);
    }
}

struct PeerDocument {
    std::string expected;
    std::string bytes;
};

// Each line of the script's output is the expected text, a tab and the document in hex. An empty
// result stands for failure.
std::vector<PeerDocument> peer_documents() {
    std::vector<PeerDocument> documents;
    FILE *pipe = popen("/usr/bin/python3 " MOX_TEST_PEER_DIR "/peer_ubjson.py", "r");
    if (!pipe) return documents;
    std::string line;
    // An int, since a char could not tell EOF from a byte 0xFF.
    int c;
    while ((c = std::fgetc(pipe)) != EOF) {
        if (c != '\n') {
            line += (char)c;
            continue;
        }
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) documents.push_back({line.substr(0, tab), unhex(line.substr(tab + 1))});
        line.clear();
    }
    // The exit status is known only here, after the output has been parsed. A script that fails
    // half way therefore loses the documents it did print, and the test stops at its check for an
    // empty list.
    if (pclose(pipe) != 0) documents.clear();
    return documents;
}

TEST(ReaderPeer, DecodesPythonUbjsonDocuments) {
    const std::vector<PeerDocument> documents = peer_documents();
    // scripts/install-deps installs python3-ubjson: no documents means the peer failed.
    ASSERT_FALSE(documents.empty()) << "/usr/bin/python3 with the ubjson module wrote no documents";
    EXPECT_GE(documents.size(), 100u);
    for (const PeerDocument &document : documents) {
        for (Source source : {Source::memory, Source::stream}) {
            SCOPED_TRACE(hex(document.bytes.substr(0, 40)) + " from " + source_name(source));
            Read read;
            read_from(read, document.bytes, source);
            EXPECT_EQ(read.problem.kind, MOX_PROBLEM_NONE);
            // A value can decode correctly and still leave bytes behind, so the count must cover
            // the whole document.
            EXPECT_EQ(read.total, document.bytes.size());
            EXPECT_EQ(canon(read.value), document.expected);
        }
    }
}

} // namespace

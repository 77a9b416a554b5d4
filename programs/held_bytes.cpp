/*
 * Appends fill memory until one would pass the limit; that one and all later ones go to the file
 * until clear(), so memory then file keeps arrival order.
 */
#include "held_bytes.h"

held_bytes::~held_bytes() {
    if (spill_) std::fclose(spill_);
}

bool held_bytes::append(const char *bytes, size_t length) {
    if (spilled_ == 0 && memory_.size() + length <= memory_limit) {
        memory_.append(bytes, length);
        return true;
    }
    if (!spill_ && !(spill_ = std::tmpfile())) return false;
    if (spilled_ == 0 && std::fseek(spill_, 0, SEEK_SET) != 0) return false;
    if (std::fwrite(bytes, 1, length, spill_) != length) return false;
    spilled_ += length;
    return true;
}

void held_bytes::clear() {
    memory_.clear();
    spilled_ = 0; // the file is written over from its start
}

bool held_bytes::read_back(size_t at, size_t length) {
    if (!piece_) piece_.reset(new char[size_t(1) << 16]);
    // C requires a flush or seek between writing and reading a stream; later pieces read on from
    // where the previous one ended.
    if (at == 0 && (std::fflush(spill_) != 0 || std::fseek(spill_, 0, SEEK_SET) != 0)) return false;
    if (std::fread(piece_.get(), 1, length, spill_) != length) return false;
    if (at + length == spilled_) std::fseek(spill_, 0, SEEK_SET);
    return true;
}

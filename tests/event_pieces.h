// The cursor's events with each text, key and chunk of numbers cut into
// smaller pieces than the cursor's, their sizes cycling from 1 to `longest`
// bytes (elements), so that a piece boundary falls at every place in a
// UTF-8 sequence, an escape or a high-precision number: for holding
// tojson's streaming path to what it writes from whole texts.
#ifndef EVENT_PIECES_H
#define EVENT_PIECES_H

#include "mox.h"
#include "ubjson_events_to_json.h"

class event_pieces {
public:
    event_pieces(moxr_context_t *reader, size_t longest) : reader_(reader), longest_(longest ? longest : 1) {}

    json_event_source source() {
        return {this, next, [](void *self) { moxr_skip(static_cast<event_pieces *>(self)->reader_); },
                [](void *self) { return moxr_get_problem(static_cast<event_pieces *>(self)->reader_); }};
    }

private:
    moxr_context_t *reader_;
    size_t longest_, size_ = 1;
    moxr_event_t whole_{};
    size_t handed_ = 0, width_ = 1; // of whole_: bytes (elements) handed out, bytes per element

    static bool next(void *context, moxr_event_t *event) {
        event_pieces &self = *static_cast<event_pieces *>(context);
        if (self.handed_ == self.whole_.count) {
            if (!moxr_next_event(self.reader_, &self.whole_)) return *event = self.whole_, false;
            self.handed_ = 0;
            const bool cut = self.whole_.kind == MOXR_EVENT_TEXT || self.whole_.kind == MOXR_EVENT_KEY ||
                             self.whole_.kind == MOXR_EVENT_NUMBERS;
            if (!cut || self.whole_.count <= 1) {
                self.handed_ = self.whole_.count;
                *event = self.whole_;
                return true;
            }
            self.width_ = self.whole_.kind == MOXR_EVENT_NUMBERS ? moxr_local_type_size(self.whole_.type) : 1;
        }
        size_t count = self.whole_.count - self.handed_;
        if (count > self.size_) count = self.size_;
        self.size_ = self.size_ % self.longest_ + 1;
        *event = self.whole_;
        event->data = static_cast<const char *>(self.whole_.data) + self.handed_ * self.width_;
        event->count = count;
        self.handed_ += count;
        if (event->kind != MOXR_EVENT_NUMBERS) event->more = self.handed_ < self.whole_.count || self.whole_.more;
        return true;
    }
};

#endif

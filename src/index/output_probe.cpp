/*
 * Follows a decode of the stream's start and tells the pictures that came out from those that were
 * dropped. Ordinals sent before the first output form the head; later ones are only counted, so
 * that done() knows when to stop waiting. verdict() turns the two lists into one value per packet.
 */
#include "index/output_probe.h"

#include <algorithm>

namespace morvane {

bool starts_without_access_point(const std::vector<bool>& has_picture, const std::vector<bool>& idr,
                                 const std::vector<bool>& recovery_point) {
    for (size_t k = 0; k < has_picture.size(); ++k) {
        if (has_picture[k]) return !idr[k] && !recovery_point[k];
    }
    return false;
}

void OutputProbe::sent(int32_t ordinal) {
    if (head_closed_) {
        ++after_head_;
    } else {
        head_.push_back(ordinal);
    }
}

void OutputProbe::put_out(int32_t ordinal) {
    // The picture that came out first was recovered as it came out; the ones decoded until
    // then were not, unless they were themselves.
    head_closed_ = true;
    out_.push_back(ordinal);
    if (std::find(head_.begin(), head_.end(), ordinal) != head_.end()) ++head_out_;
}

bool OutputProbe::done() const { return head_closed_ && (head_out_ == head_.size() || after_head_ >= kWindow); }

std::vector<ProbedOutput> OutputProbe::verdict(size_t packets) const {
    std::vector<ProbedOutput> v(packets, ProbedOutput::kNotProbed);
    for (const int32_t k : head_) {
        if (k >= 0 && static_cast<size_t>(k) < packets) v[static_cast<size_t>(k)] = ProbedOutput::kDropped;
    }
    // Runs second so that output overrides the dropped mark: head 0, 1, 2 with output 2, 3 leaves
    // only 0 and 1 dropped.
    for (const int32_t k : out_) {
        if (k >= 0 && static_cast<size_t>(k) < packets) v[static_cast<size_t>(k)] = ProbedOutput::kPutOut;
    }
    return v;
}

}  // namespace morvane

// Incremental frame cutting for the reader task.
#include "corvash/sftp/frame.hpp"

#include <algorithm>
#include <cstring>

namespace corvash::sftp {

FrameAssembler::FrameAssembler(std::size_t max_body) : max_body_(max_body), stage_(kStageSize) {}

std::span<std::uint8_t> FrameAssembler::prepare() {
    direct_ = false;
    if (in_body_ && stage_begin_ == stage_end_ && body_.size() - filled_ >= kDirectMin) {
        direct_ = true;
        return std::span(body_).subspan(filled_);
    }
    if (stage_begin_ == stage_end_) {
        stage_begin_ = stage_end_ = 0;
    } else if (stage_end_ == stage_.size()) {
        std::memmove(stage_.data(), stage_.data() + stage_begin_, stage_end_ - stage_begin_);
        stage_end_ -= stage_begin_;
        stage_begin_ = 0;
    }
    return std::span(stage_).subspan(stage_end_);
}

void FrameAssembler::commit(std::size_t n) {
    if (direct_) {
        filled_ += n;
    } else {
        stage_end_ += n;
    }
    direct_ = false;
}

std::expected<std::optional<Bytes>, Error> FrameAssembler::next() {
    if (spent_) return std::unexpected(Error::bad_message("packet length limit exceeded"));
    if (!in_body_) {
        if (stage_end_ - stage_begin_ < kLengthSize) return std::optional<Bytes>{};
        std::uint32_t len = 0;
        for (std::size_t i = 0; i < kLengthSize; ++i) len = (len << 8) | stage_[stage_begin_ + i];
        if (len > max_body_) {
            spent_ = true;
            return std::unexpected(Error::bad_message("packet length limit exceeded"));
        }
        stage_begin_ += kLengthSize;
        body_ = std::move(spare_);
        spare_ = Bytes();
        body_.clear();
        body_.resize(len);
        filled_ = 0;
        in_body_ = true;
    }
    std::size_t take = std::min(stage_end_ - stage_begin_, body_.size() - filled_);
    if (take) {
        std::memcpy(body_.data() + filled_, stage_.data() + stage_begin_, take);
        filled_ += take;
        stage_begin_ += take;
    }
    if (filled_ < body_.size()) return std::optional<Bytes>{};
    in_body_ = false;
    return std::optional<Bytes>(std::move(body_));
}

}  // namespace corvash::sftp

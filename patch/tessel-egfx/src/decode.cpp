// The OpenH264 decoder of a graphics-pipeline surface and the AVCC framing it is fed through.
#include "tessel/egfx/decode.hpp"

#include <wels/codec_api.h>

#include <cstring>
#include <limits>
#include <string>

#include "tessel/core/log.hpp"

namespace tessel::egfx::decode {

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::size_t kLengthBytes = 4;
// Pictures of this many pixels or more are refused before their RGBA buffer is allocated.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 62;

bool starts_annex_b(std::span<const std::uint8_t> d) {
    if (d.size() == 3) return d[0] == 0 && d[1] == 0 && d[2] == 1;
    if (d.size() < 3) return false;
    if (d[0] == 0 && d[1] == 0 && d[2] == 1) return true;
    return d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

DecoderError openh264_error(std::string message, long status) {
    return DecoderError{std::move(message), "OpenH264 status " + std::to_string(status)};
}

void destroy(ISVCDecoder* d) noexcept {
    if (d == nullptr) return;
    d->Uninitialize();
    WelsDestroyDecoder(d);
}

// A decoder instance with the fixed settings, or OpenH264's status.
std::expected<ISVCDecoder*, long> make_instance() {
    ISVCDecoder* d = nullptr;
    if (const long rc = WelsCreateDecoder(&d); rc != 0 || d == nullptr) {
        return std::unexpected(rc != 0 ? rc : -1L);
    }
    // All zero: AVC bitstream, no error concealment.
    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    if (const long rc = d->Initialize(&param); rc != 0) {
        WelsDestroyDecoder(d);
        return std::unexpected(rc);
    }
    int quiet = 0;        // trace level: nothing
    int threads = 0;      // decode on the calling thread
    int concealment = 0;  // off
    long rc = d->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    if (rc == 0) rc = d->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
    if (rc == 0) rc = d->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
    if (rc != 0) {
        destroy(d);
        return std::unexpected(rc);
    }
    return d;
}

static_assert(DECODER_OPTION_ERROR_CON_IDC == 8 && DECODER_OPTION_TRACE_LEVEL == 9 &&
              DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER == 18 &&
              DECODER_OPTION_NUM_OF_THREADS == 19);

}  // namespace

std::span<const std::uint8_t> avcc_to_annex_b(std::span<const std::uint8_t> data,
                                              std::vector<std::uint8_t>& scratch) {
    if (starts_annex_b(data)) return data;
    scratch.clear();
    std::size_t offset = 0;
    while (data.size() - offset >= kLengthBytes) {
        const std::size_t nal_len = (std::size_t{data[offset]} << 24) |
                                    (std::size_t{data[offset + 1]} << 16) |
                                    (std::size_t{data[offset + 2]} << 8) | data[offset + 3];
        offset += kLengthBytes;
        if (nal_len > data.size() - offset) {
            core::log_record(core::LogLevel::Warn, TARGET,
                             "AVCC NAL extends beyond buffer, discarding remaining data",
                             {{"nal_len", std::to_string(nal_len)},
                              {"offset", std::to_string(offset - kLengthBytes)},
                              {"data_len", std::to_string(data.size())}});
            break;
        }
        scratch.insert(scratch.end(), std::begin(kStartCode), std::end(kStartCode));
        scratch.insert(scratch.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                       data.begin() + static_cast<std::ptrdiff_t>(offset + nal_len));
        offset += nal_len;
    }
    return scratch;
}

std::expected<std::unique_ptr<OpenH264Decoder>, DecoderError> new_decoder() {
    auto instance = make_instance();
    if (!instance)
        return std::unexpected(
            openh264_error("failed to create OpenH264 decoder", instance.error()));
    return std::unique_ptr<OpenH264Decoder>(new OpenH264Decoder(*instance));
}

OpenH264Decoder::~OpenH264Decoder() {
    destroy(instance_);
}

void OpenH264Decoder::reset() {
    auto fresh = make_instance();
    if (!fresh) {
        core::log_record(
            core::LogLevel::Warn, TARGET,
            "Failed to reset OpenH264 decoder, reusing existing state: " +
                openh264_error("failed to create OpenH264 decoder", fresh.error()).to_string(),
            {});
        return;
    }
    destroy(instance_);
    instance_ = *fresh;
}

std::expected<DecodedFrame, DecoderError> OpenH264Decoder::decode(core::Bytes data) {
    const auto units = avcc_to_annex_b(data, annex_b_);
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    // OpenH264 takes a non-const pointer and an int length; it does not write the input.
    if (units.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(DecoderError{"OpenH264 decode failed", "access unit too large"});
    }
    const long rc =
        instance_->DecodeFrameNoDelay(units.data(), static_cast<int>(units.size()), planes, &info);
    if (rc != 0) return std::unexpected(openh264_error("OpenH264 decode failed", rc));
    if (info.iBufferStatus != 1) {
        int remaining = 0;
        if (const long g =
                instance_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
            g != 0) {
            return std::unexpected(openh264_error("OpenH264 decode failed", g));
        }
        if (remaining > 0) {
            if (const long f = instance_->FlushFrame(planes, &info); f != 0) {
                return std::unexpected(openh264_error("OpenH264 decode failed", f));
            }
        }
        if (info.iBufferStatus != 1) {
            return std::unexpected(DecoderError{"OpenH264 returned no picture", std::nullopt});
        }
    }
    const auto& sys = info.UsrData.sSystemBuffer;
    const auto width = static_cast<std::uint32_t>(std::max(sys.iWidth, 0));
    const auto height = static_cast<std::uint32_t>(std::max(sys.iHeight, 0));
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels >= kMaxPixels) {
        return std::unexpected(
            DecoderError{"frame dimensions too large for RGBA allocation", std::nullopt});
    }
    const auto luma_stride = static_cast<std::size_t>(std::max(sys.iStride[0], 0));
    const auto chroma_stride = static_cast<std::size_t>(std::max(sys.iStride[1], 0));
    const std::size_t chroma_rows = (std::size_t{height} + 1) / 2;
    Yuv420Picture picture{
        .luma = {planes[0], planes[0] ? luma_stride * height : 0},
        .cb = {planes[1], planes[1] ? chroma_stride * chroma_rows : 0},
        .cr = {planes[2], planes[2] ? chroma_stride * chroma_rows : 0},
        .luma_stride = luma_stride,
        .chroma_stride = chroma_stride,
        .width = width,
        .height = height,
    };
    DecodedFrame frame;
    frame.width = width;
    frame.height = height;
    // A picture whose planes cover every pixel overwrites the whole buffer, so the last one's
    // buffer is taken as it is; otherwise the pixels without samples must read as zero.
    const bool covered = planes[0] && planes[1] && planes[2] && luma_stride >= width &&
                         chroma_stride >= (std::size_t{width} + 1) / 2;
    frame.data = std::move(spare_);
    if (covered) {
        frame.data.resize(static_cast<std::size_t>(pixels) * 4);
    } else {
        frame.data.assign(static_cast<std::size_t>(pixels) * 4, 0);
    }
    yuv420_to_rgba(picture, frame.data);
    return frame;
}

}  // namespace tessel::egfx::decode

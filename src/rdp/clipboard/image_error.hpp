// ImageError: why a clipboard image could not be converted between the wire formats and RGBA.
// The message names the step and the value refused; whoever reports it answers internal-error
// with the message as the detail.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tolvarin::rdp::clipboard::format {

class ImageError {
  public:
    enum class Kind : std::uint8_t {
        // The data is not a well-formed image of its format (short, a bad header or width).
        Malformed,
        // A well-formed image in a form we do not convert (a compression, a bit depth).
        Unsupported,
        // The image or its data exceeds what we accept or what the format can hold.
        TooLarge,
        // The PNG library refused the data or could not be set up.
        Codec,
    };

    ImageError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& message() const { return message_; }
    // As the internal-error it becomes shows it: "Unknown error: <message>".
    [[nodiscard]] std::string to_string() const {
        return std::string(core::kInternalErrorPrefix) + message_;
    }

    friend bool operator==(const ImageError&, const ImageError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ImageError& error) {
        return out << error.to_string();
    }

  private:
    Kind kind_;
    std::string message_;
};

}  // namespace tolvarin::rdp::clipboard::format

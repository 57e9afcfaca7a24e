// Log capture for tests (see the header).
#include "support/log_capture.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/files.hpp"

namespace tolvarin::testing {

LogCapture::LogCapture() : installed_(log::install_for_testing(dir_.path())) {
    if (!installed_) ADD_FAILURE() << "the logger cannot write into " << dir_.path();
}

std::string LogCapture::text() const {
    EXPECT_TRUE(log::flush(std::chrono::milliseconds(2000))) << "the log writer did not catch up";
    return read_file(file());
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string LogCapture::line_with(std::string_view needle) const {
    for (auto& line : lines()) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return {};
}

std::size_t LogCapture::count(std::string_view needle) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(),
        [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

}  // namespace tolvarin::testing

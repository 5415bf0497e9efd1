/*
 * Runs one delivery while gtest captures standard error, then returns the result together with the
 * captured text split into lines.
 */
#include "support/delivery_capture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quorel::test {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n', so a trailing newline adds no empty line, and empty text gives no
    // lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

DeliveryOutcome deliver_capturing_log(std::string_view title, std::string_view body,
                                      const notification::DeliveryEnvironment& environment) {
    ::testing::internal::CaptureStderr();
    notification::DeliveryResult result = notification::deliver_notification(title, body, environment);
    return {std::move(result), lines_of(::testing::internal::GetCapturedStderr())};
}

}  // namespace quorel::test

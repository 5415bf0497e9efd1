#pragma once
// One delivery through the chain with its log lines captured from standard error.
#include "notification/notification.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorel::test {

std::vector<std::string> lines_of(const std::string& text);

struct DeliveryOutcome {
    notification::DeliveryResult result;
    std::vector<std::string> lines;
};

DeliveryOutcome deliver_capturing_log(std::string_view title, std::string_view body,
                                      const notification::DeliveryEnvironment& environment);

}  // namespace quorel::test

// Collects the reason lines the program writes to standard error, for as
// long as it lives, instead of letting them reach standard error.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/report.h"

namespace pelmo_test {

class Reasons {
  public:
    Reasons() {
        platform::SetReasonSink([this](const std::string& line) { m_lines.push_back(line); });
    }
    ~Reasons() { platform::SetReasonSink(nullptr); }
    Reasons(const Reasons&) = delete;
    Reasons& operator=(const Reasons&) = delete;

    const std::vector<std::string>& Lines() const { return m_lines; }
    // The lines since the last call.
    std::vector<std::string> Take() { return std::exchange(m_lines, {}); }
    void Clear() { m_lines.clear(); }
    // Every line, one per row, for failure messages.
    std::string All() const {
        std::string all;
        for (const std::string& l : m_lines) all += l + "\n";
        return all;
    }

  private:
    std::vector<std::string> m_lines;
};

}  // namespace pelmo_test

// The program's message boxes in tests: a stand-in for the message box in
// headless tests that records every text and flag word shown and answers
// from a script (IDOK for boxes without a question once the script runs
// out, IDNO for questions), and the check of what it was shown.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/gui/framework.h"

struct ShownBox {
    std::string text;
    UINT flags;
};

class ScriptedResponder {
  public:
    ScriptedResponder();   // installs itself
    ~ScriptedResponder();  // restores the real message box
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    // Queues answers, used in order.
    void Answer(int answer) { m_answers.push_back(answer); }
    void AnswerAll(std::initializer_list<int> answers) {
        for (int a : answers) m_answers.push_back(a);
    }
    // Runs while the box would be open (for example to look at the state).
    void OnShow(std::function<void(const ShownBox&)> hook) { m_hook = std::move(hook); }

    const std::vector<ShownBox>& Shown() const { return m_shown; }
    std::vector<std::string> Texts() const;
    void Clear() { m_shown.clear(); }
    size_t Unused() const { return m_answers.size(); }

  private:
    int Respond(const std::string& text, UINT flags);
    std::vector<ShownBox> m_shown;
    std::deque<int> m_answers;
    std::function<void(const ShownBox&)> m_hook;
};

// The responder was shown exactly these boxes, texts and flag words, in order.
void ExpectBoxes(const ScriptedResponder& responder, const std::vector<ShownBox>& expected);

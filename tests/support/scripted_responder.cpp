/*
 * Records the program's message boxes in order and answers them from a queue for as long as the
 * object lives.
 */
#include "tests/support/scripted_responder.h"

ScriptedResponder::ScriptedResponder() {
    SetMessageBoxResponder(
        [this](const std::string& text, UINT flags) { return Respond(text, flags); });
}

ScriptedResponder::~ScriptedResponder() {
    SetMessageBoxResponder(nullptr);
}

std::vector<std::string> ScriptedResponder::Texts() const {
    std::vector<std::string> texts;
    for (const auto& box : m_shown) texts.push_back(box.text);
    return texts;
}

int ScriptedResponder::Respond(const std::string& text, UINT flags) {
    m_shown.push_back({text, flags});
    // The hook runs before the queue is read, so an answer it adds can serve this same box.
    if (m_hook) m_hook(m_shown.back());
    if (!m_answers.empty()) {
        const int answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }
    return (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
}

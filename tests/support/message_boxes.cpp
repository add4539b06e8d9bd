/*
 * Stands in for the user at the program's message boxes while a responder object lives. Each box
 * is recorded first, then passed to the hook, then answered from the queue. ExpectBoxes compares
 * that record with a list.
 */
#include "tests/support/message_boxes.h"

#include <gtest/gtest.h>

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
    if (m_hook) m_hook(m_shown.back());
    if (!m_answers.empty()) {
        const int answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }
    // The mask drops icon and default-button bits, so MB_YESNO | MB_ICONWARNING still counts as a
    // question and gets IDNO.
    return (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
}

void ExpectBoxes(const ScriptedResponder& responder, const std::vector<ShownBox>& expected) {
    const auto& shown = responder.Shown();
    // ASSERT_EQ returns on a mismatch, which keeps the loop's index valid in both lists.
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(shown[i].text, expected[i].text) << "box " << i;
        EXPECT_EQ(shown[i].flags, expected[i].flags) << "box " << i;
    }
}
